#include "velk/core/listen_backoff.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "velk/core/clock.h"

namespace {

uint64_t g_backoff_ms = 5000;

// A listener out of descriptors is left out of the poll set for 100 ms,
// then twice as long after each further failure, at most 1 s; an accept
// ends the back-off, and a failure of one connection does not start one.
TEST(ListenBackoff, GrowsFrom100MsToOneSecondUntilAnAcceptSucceeds) {
  velk_clock_set({[] { return int64_t{5}; }, [] { return g_backoff_ms; }});
  velk_listen_backoff backoff;
  EXPECT_TRUE(backoff.ready());
  backoff.failed(ECONNABORTED);
  EXPECT_TRUE(backoff.ready());
  for (uint64_t delay : {100, 200, 400, 800, 1000, 1000}) {
    SCOPED_TRACE(delay);
    backoff.failed(EMFILE);
    g_backoff_ms += delay - 1;
    EXPECT_FALSE(backoff.ready());
    g_backoff_ms += 1;
    EXPECT_TRUE(backoff.ready());
  }
  backoff.accepted();
  EXPECT_TRUE(backoff.ready());
  backoff.failed(ENFILE);
  g_backoff_ms += 99;
  EXPECT_FALSE(backoff.ready());
  g_backoff_ms += 1;
  EXPECT_TRUE(backoff.ready());
  velk_clock_use_system();
}

}  // namespace
