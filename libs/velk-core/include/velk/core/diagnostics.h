// Keeping the core's log readable when something repeats. velk_log_throttle
// is for lines that can repeat every loop turn: the first few occurrences are
// printed, then only every n-th, so a stuck descriptor cannot flood the log.
// velk_repeated_lines is for failures about a peer or endpoint that recur.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velk/base/repeated_lines.h"

class velk_log_throttle {
 public:
  // Prints the first `first` occurrences, then every `every`-th.
  constexpr velk_log_throttle(uint64_t first, uint64_t every) : first_(first), every_(every) {}

  // Counts one occurrence and says whether this one should be printed.
  bool should_log() {
    ++count_;
    return count_ <= first_ || count_ % every_ == 0;
  }
  // Occurrences counted so far (1-based number of the last one).
  uint64_t count() const { return count_; }

 private:
  uint64_t first_;
  uint64_t every_;
  uint64_t count_ = 0;
};

// The core's lines that a failure repeats (a peer dialling again and again,
// a network that stays down): written once through velk_log, then counted
// on the core's monotonic clock, one line with the count at most every
// kVelkRepeatIntervalMs per subject (velk/base/repeated_lines.h).
inline constexpr uint64_t kVelkRepeatIntervalMs = 10 * 60 * 1000;
velk::RepeatedLines velk_repeated_lines(size_t max_subjects);

// printf into a string: a line made before it is known whether it is written.
std::string velk_format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An identity or host id as the log shows it: its first two bytes, "1a2b..".
std::string velk_short_id(const uint8_t* id);

void velk_debug_print_array(int level, const char* label, const uint8_t* bytes, int length);
