#include "velk/core/diagnostics.h"

#include <cstdio>
#include <string>

#include "velk/core/platform.h"

namespace {
constexpr int kDebugLevel = 8;
constexpr int kBytesPerLine = 31;
}  // namespace

void velk_debug_print_array(int level, const char* label, const uint8_t* bytes, int length) {
  if (level < kDebugLevel) return;
  // Whole lines only, each in one piece (see velk_log).
  int shown = length % 256;
  velk_platform_printf("%s: print_array len: %d:\n", label, shown);
  std::string line = "  ";
  for (int i = 0; i < shown; ++i) {
    char hex[4];
    snprintf(hex, sizeof hex, "%02x ", bytes[i]);
    line += hex;
    if (i != 0 && i % kBytesPerLine == 0) {
      velk_platform_printf("%s\n", line.c_str());
      line = "  ";
    }
  }
  velk_platform_printf("%s\n", line.c_str());
}
