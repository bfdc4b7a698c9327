/*
 * Checks that moving a Key32 wipes its source, by construction and by assignment, and that the
 * random source fills whole buffers.
 */
#include "velk/keyslots/secret_bytes.h"

#include <gtest/gtest.h>

#include "velk/keyslots/random.h"

namespace velk::keyslots {
namespace {

bool all_zero(std::span<const std::byte> b) {
  for (std::byte x : b) {
    if (x != std::byte{0}) return false;
  }
  return true;
}

TEST(Key32, MovingLeavesZerosBehind) {
  Key32 a = random_key();
  ASSERT_FALSE(all_zero(a.span()));
  // Taken before the move, because afterwards the source holds only zeros and could not show that
  // the value arrived intact.
  Key32 copy = a.copy();
  Key32 b = std::move(a);
  EXPECT_TRUE(all_zero(a.span()));  // NOLINT(bugprone-use-after-move): checking the wipe
  EXPECT_TRUE(std::equal(b.span().begin(), b.span().end(), copy.span().begin()));
  Key32 c;
  c = std::move(b);
  EXPECT_TRUE(all_zero(b.span()));  // NOLINT(bugprone-use-after-move)
}

TEST(FillRandom, EmptyBufferIsNotTouchedAndFullOnesDiffer) {
  EXPECT_EQ(try_fill_random({}), 0);
  std::array<std::byte, 64> a{}, b{};
  fill_random(a);
  fill_random(b);
  // Two 64-byte random buffers match with a chance of 1 in 2^512, so equality means the buffers
  // were not filled.
  EXPECT_NE(a, b);
  EXPECT_FALSE(all_zero(a));
}

}  // namespace
}  // namespace velk::keyslots
