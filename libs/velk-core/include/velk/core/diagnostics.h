// Throttling for log lines that can repeat every loop turn: the first few
// occurrences are printed, then only every n-th, so a stuck descriptor cannot
// flood the log.
#pragma once

#include <cstdint>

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

void velk_debug_print_array(int level, const char* label, const uint8_t* bytes, int length);
