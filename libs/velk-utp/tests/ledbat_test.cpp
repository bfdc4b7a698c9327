// The congestion window follows the queuing delay: it starts small and
// doubles until delay or loss shows, then grows while the delay stays under
// the 100 ms target, shrinks while it is over and halves on every loss.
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

// A connection starts from two packets, not from the largest window, and
// doubles its window each round trip until the queuing delay nears the target.
TEST(Ledbat, SlowStartDoublesFromTwoPacketsUntilDelayBuilds) {
  Ledbat l;
  l.reset(kPacket, kMax);
  uint64_t now = 1'000'000;
  EXPECT_EQ(l.window(), 2 * kPacket);
  EXPECT_EQ(rounds(l, 1, 0, now), 4 * kPacket);
  EXPECT_EQ(rounds(l, 1, 0, now), 8 * kPacket);
  EXPECT_EQ(rounds(l, 1, 0, now), 16 * kPacket);
  // Delay past half the target ends slow start: growth is the gain at most.
  size_t before = rounds(l, 1, 60'000, now);
  EXPECT_LE(rounds(l, 1, 0, now) - before, 3000u + kPacket);
}

// Every loss halves the window, a timeout as much as a missing packet, down
// to two packets; afterwards the window grows by the delay again.
TEST(Ledbat, LossHalvesTheWindowDownToTwoPackets) {
  Ledbat l;
  l.reset(kPacket, kMax);
  uint64_t now = 1'000'000;
  size_t w = rounds(l, 30, 0, now);
  l.on_loss();
  EXPECT_EQ(l.window(), w / 2);
  size_t before = l.window();
  size_t after = rounds(l, 1, 0, now);
  EXPECT_GT(after, before);
  EXPECT_LE(after - before, 3000u + kPacket) << "no slow start after a loss";
  for (int i = 0; i < 20; ++i) l.on_loss();
  EXPECT_EQ(l.window(), 2 * kPacket);
}

}  // namespace
}  // namespace velk::utp
