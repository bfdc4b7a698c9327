// The most the heap held at once while a piece of code ran, above what it
// held when counting began: this binary replaces the global operator new and
// delete, and counts every thread's allocations while a HeapPeak lives.
#pragma once

#include <cstdint>

namespace velk::document::testing {

class HeapPeak {
 public:
  // Starts counting; one HeapPeak at a time.
  HeapPeak();
  ~HeapPeak();
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;

  // Bytes: the peak so far less what the heap held at the start (memory
  // freed that was allocated before counting lowers the count).
  std::int64_t above_start() const;
  // Blocks allocated so far: a count of the work done, where reading a
  // value allocates for each of its items.
  std::int64_t allocations() const;
};

}  // namespace velk::document::testing
