// A contact sending empty and 1-byte frames at full speed fills neither the
// program's memory nor the way of another contact's frames.
#include <gtest/gtest.h>

#include "frame_flood.h"

namespace velk::sdk::testing {
namespace {

using namespace std::chrono_literals;

// What the program may hold of peers' frames (all contacts together), with
// room for the reader's own buffers.
constexpr std::size_t kHeldBound = 8u << 20;

TEST(FrameFlood, TinyFramesOfOneContactStayWithinTheirBoundAndAnotherContactsFrameArrivesWithinASecond) {
  FloodRun run;
  run.length = 4s;
  // The sanitizer build's reader takes a few thousand frames a second; its
  // sync loop is slower than a release build's by the same factor.
  run.cost_per_frame = 1ms;
  const FloodReport report = run_frame_flood(run);
  ASSERT_GT(report.honest_sent, 0u);
  ASSERT_GT(report.flood_written, 2000u) << "the flood never got going";
  EXPECT_LE(report.peak_heap_growth, kHeldBound);
  EXPECT_LT(report.worst_honest_ms, 1000.0) << report.honest_taken << " of " << report.honest_sent
                                            << " honest frames taken, median " << report.median_honest_ms << " ms";
}

}  // namespace
}  // namespace velk::sdk::testing
