#include "velk/core/diagnostics.h"

#include "velk/core/platform.h"

namespace {
constexpr int kDebugLevel = 8;
constexpr int kBytesPerLine = 31;
}  // namespace

void velk_debug_print_array(int level, const char* label, const uint8_t* bytes, int length) {
  if (level < kDebugLevel) return;
  int shown = length % 256;
  velk_platform_printf("%s: print_array len: %d:", label, shown);
  velk_platform_printf("\n");
  velk_platform_printf("  ");
  for (int i = 0; i < shown; ++i) {
    velk_platform_printf("%02x ", bytes[i]);
    if (i != 0 && i % kBytesPerLine == 0) {
      velk_platform_printf("%s", "");
      velk_platform_printf("\n");
      velk_platform_printf("  ");
    }
  }
  velk_platform_printf("%s", "");
  velk_platform_printf("\n");
}
