// A contact that floods the app link with empty and 1-byte frames while an
// honest contact sends one frame every 100 ms, against a real App over a
// fake core's socket. The consumer spends on each flooding frame what the
// sync loop spends on a tiny frame. Shared by the test and the benchmark.
#pragma once

#include <chrono>
#include <cstddef>

namespace velk::sdk::testing {

struct FloodRun {
  std::chrono::milliseconds length{3000};
  bool flood = true;  // false: the honest contact alone
  std::chrono::microseconds cost_per_frame{100};
};

struct FloodReport {
  std::size_t honest_sent = 0;
  std::size_t honest_taken = 0;
  double worst_honest_ms = 0;   // from when a frame was due to when it was taken
  double median_honest_ms = 0;
  std::size_t flood_written = 0;
  std::size_t flood_taken = 0;
  std::size_t peak_heap_growth = 0;  // live heap bytes over the start's
  std::size_t peak_rss_growth = 0;
};

FloodReport run_frame_flood(const FloodRun& run);

// Bytes the allocator has handed out and not got back.
std::size_t live_heap_bytes();

}  // namespace velk::sdk::testing
