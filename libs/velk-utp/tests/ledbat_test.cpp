// The congestion window follows the queuing delay: it grows while the delay
// stays under the 100 ms target, shrinks while it is over, halves on loss and
// falls to one packet on a timeout.
#include <gtest/gtest.h>

#include "ledbat.h"

namespace velk::utp {
namespace {

constexpr size_t kPacket = 1200;
constexpr size_t kMax = 255 * kPacket;

// Acks a window's worth of bytes per simulated round trip with the given
// one-way delay, on top of a base delay and a clock offset the sender
// cannot know.
size_t rounds(Ledbat& l, int count, uint32_t queuing_us, uint64_t& now) {
  constexpr uint32_t kOffset = 0xFFFF0000u;  // the peer's clock is far off, and wraps
  for (int i = 0; i < count; ++i) {
    size_t window = l.window();
    for (size_t acked = 0; acked < window; acked += kPacket)
      l.on_ack(kPacket, kOffset + 20'000 + queuing_us, now);
    now += 50'000;
  }
  return l.window();
}

TEST(Ledbat, WindowFollowsTheQueuingDelay) {
  Ledbat l;
  l.reset(kPacket, kMax);
  uint64_t now = 1'000'000;
  EXPECT_EQ(l.window(), 2 * kPacket);
  size_t grown = rounds(l, 30, 0, now);
  EXPECT_GT(grown, 20 * kPacket) << "no queue: the window opens";

  // Delay far over target: the window closes to its floor.
  size_t shrunk = rounds(l, 200, 300'000, now);
  EXPECT_LT(shrunk, grown);
  EXPECT_EQ(shrunk, 2 * kPacket);

  // Back under target: it opens again, at most by the gain per round trip.
  size_t before = l.window();
  size_t after = rounds(l, 1, 10'000, now);
  EXPECT_GT(after, before);
  EXPECT_LE(after - before, 3000u + kPacket);
}

TEST(Ledbat, LossHalvesAndTimeoutResets) {
  Ledbat l;
  l.reset(kPacket, kMax);
  uint64_t now = 1'000'000;
  size_t w = rounds(l, 30, 0, now);
  l.on_loss();
  EXPECT_EQ(l.window(), w / 2);
  l.on_timeout();
  EXPECT_EQ(l.window(), kPacket);
  l.on_ack(kPacket, 0, now);  // slow start again
  EXPECT_EQ(l.window(), 2 * kPacket);
}

}  // namespace
}  // namespace velk::utp
