// A contact sending empty and 1-byte frames at full speed for 10 s while an
// honest contact sends one frame every 100 ms, and the honest contact alone:
// the live heap's and the resident set's peak growth, and how long the
// honest contact's frames waited. Each run is one iteration.
#include <benchmark/benchmark.h>

#include <chrono>

#include "frame_flood.h"

namespace {

using velk::sdk::testing::FloodReport;
using velk::sdk::testing::FloodRun;

// range(0): 1 with the flood, 0 honest only; range(1): the sync loop's
// cost of one tiny frame in microseconds (67 to 221 measured).
void BM_FrameFlood(benchmark::State& state) {
  FloodRun run;
  run.length = std::chrono::seconds(10);
  run.flood = state.range(0) != 0;
  run.cost_per_frame = std::chrono::microseconds(state.range(1));
  FloodReport report;
  for (auto _ : state) report = run_frame_flood(run);
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["heap_peak_MiB"] = static_cast<double>(report.peak_heap_growth) / kMiB;
  state.counters["rss_peak_MiB"] = static_cast<double>(report.peak_rss_growth) / kMiB;
  state.counters["honest_worst_ms"] = report.worst_honest_ms;
  state.counters["honest_median_ms"] = report.median_honest_ms;
  state.counters["honest_taken"] = static_cast<double>(report.honest_taken);
  state.counters["honest_sent"] = static_cast<double>(report.honest_sent);
  state.counters["flood_written"] = static_cast<double>(report.flood_written);
  state.counters["flood_taken"] = static_cast<double>(report.flood_taken);
}
BENCHMARK(BM_FrameFlood)
    ->ArgNames({"flood", "cost_us"})
    ->Args({0, 67})
    ->Args({1, 67})
    ->Args({1, 221})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
