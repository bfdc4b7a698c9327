/*
 * Turns values into text for the log and the debug output: printf-style formatting into a string,
 * short ids, hex dumps and a log that holds back repeated lines.
 */
#include "velk/core/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "velk/core/clock.h"
#include "velk/core/platform.h"

namespace {
constexpr int kDebugLevel = 8;
constexpr int kBytesPerLine = 31;
}  // namespace

velk::RepeatedLines velk_repeated_lines(size_t max_subjects) {
  return velk::RepeatedLines([](const std::string& line) { velk_log("%s", line.c_str()); }, velk_clock_monotonic_ms,
                             kVelkRepeatIntervalMs, max_subjects);
}

std::string velk_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf only measures and uses up args, so the second needs its own copy.
  va_copy(again, args);
  const int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  // The size includes the terminator, which lands on the string's own closing null.
  if (n > 0) vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

std::string velk_short_id(const uint8_t* id) { return velk_format("%02x%02x..", id[0], id[1]); }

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
    // Index 31 ends the first line, which so holds 32 bytes (0 to 31); later lines hold 31.
    if (i != 0 && i % kBytesPerLine == 0) {
      velk_platform_printf("%s\n", line.c_str());
      line = "  ";
    }
  }
  velk_platform_printf("%s\n", line.c_str());
}
