/*
 * Checks the text key built from a uid, a root and a peer, and the in-memory store that keeps one
 * cursor for each such triple.
 */
#include "velk/sdk/sync/progress_store.h"

#include <gtest/gtest.h>

namespace velk::sdk::sync {
namespace {

document::Hash root_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return document::Hash(b);
}

TEST(ProgressKey, HexUidHexRootAndPeerAsGiven) {
  std::string root_hex;
  for (int i = 0; i < 32; ++i) root_hex += "ef";
  EXPECT_EQ(progress_key({0xAB, 0x01, 0x00}, root_of(0xEF), "a:b/c"), "ab0100:" + root_hex + ":a:b/c");
  // Empty parts keep their separators, so both colons remain around the 64 zeros.
  EXPECT_EQ(progress_key({}, root_of(0), ""), ":" + std::string(64, '0') + ":");
}

TEST(MemoryProgress, KeepsTheLastCursorPerKey) {
  MemoryProgress p;
  const std::vector<std::uint8_t> uid{1};
  EXPECT_EQ(p.get(uid, root_of(1), "peer"), 0);
  p.set(uid, root_of(1), "peer", 5);
  p.set(uid, root_of(1), "peer", 3);  // lower values overwrite: no maximum kept
  p.flush();
  EXPECT_EQ(p.get(uid, root_of(1), "peer"), 3);
  // Changing one part of the triple reaches a different entry, which still reads as 0.
  EXPECT_EQ(p.get(uid, root_of(1), "peer2"), 0);
  EXPECT_EQ(p.get({2}, root_of(1), "peer"), 0);
  EXPECT_EQ(p.get(uid, root_of(2), "peer"), 0);
}

}  // namespace
}  // namespace velk::sdk::sync
