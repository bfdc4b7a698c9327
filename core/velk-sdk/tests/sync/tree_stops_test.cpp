/*
 * Tests the record of trees whose sync has stopped, and the line that reports such a stop. An
 * update names a tree and gives either a report or nullopt; it returns the whole new list if
 * something changed, and nothing otherwise. Each StoppedTrees test runs its updates on one object,
 * so the order of its calls matters. The line tests compare the full text, with and without a name
 * lookup.
 */
#include "velk/sdk/sync/tree_stops.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::sdk::sync {
namespace {

document::Hash stop_root_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return document::Hash(b);
}

// Every id here is 64 digits long, so the expected lines can show each one cut to eight.
const std::string kPeer = std::string(64, 'a') + ">" + std::string(64, 'b') + "@" +
                          std::string(64, 'c') + "/" + std::string(64, '0') + "/app";

// The luid is fixed at 0x11, so two reports are for the same tree when root and peer agree. The
// uid has seven bytes, one more than the line prints: 0x88 never appears in the expected text.
SyncStopReport report(std::uint8_t root, std::string peer = kPeer,
                      std::optional<std::vector<std::uint8_t>> signer = std::vector<std::uint8_t>{1, 2}) {
  return SyncStopReport{{0x11}, std::move(peer), {0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                        std::move(signer), stop_root_of(root)};
}

TEST(StoppedTrees, ChangesFollowTheTable) {
  StoppedTrees trees;
  const auto a = report(1);
  const auto b = report(2);
  // Not found, nothing given: no change.
  EXPECT_FALSE(trees.update(a.luid, a.root, a.peer, std::nullopt));
  // Not found, report: appended.
  auto changed = trees.update(a.luid, a.root, a.peer, a);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::vector<SyncStopReport>{a});
  ASSERT_TRUE(trees.update(b.luid, b.root, b.peer, b));
  // Same report again: no change, so no callback would run.
  EXPECT_FALSE(trees.update(a.luid, a.root, a.peer, a));
  // Differs only in signerId: replaces in place.
  auto a2 = report(1, kPeer, std::nullopt);
  changed = trees.update(a.luid, a.root, a.peer, a2);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (std::vector<SyncStopReport>{a2, b}));
  // Cleared: removed, later records keep their order.
  changed = trees.update(a.luid, a.root, a.peer, std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, std::vector<SyncStopReport>{b});
  EXPECT_EQ(trees.list(), std::vector<SyncStopReport>{b});
}

TEST(StoppedTrees, TreeIsLuidRootAndPeer) {
  StoppedTrees trees;
  const auto a = report(1);
  ASSERT_TRUE(trees.update(a.luid, a.root, a.peer, a));
  // Each of these three clears differs from the stored record in one part, so it must find nothing
  // to remove.
  EXPECT_FALSE(trees.update({0x12}, a.root, a.peer, std::nullopt));
  EXPECT_FALSE(trees.update(a.luid, stop_root_of(9), a.peer, std::nullopt));
  EXPECT_FALSE(trees.update(a.luid, a.root, "other", std::nullopt));
  auto other_peer = report(1, "other");
  auto changed = trees.update(a.luid, a.root, "other", other_peer);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->size(), 2u);
}

TEST(TreeStoppedLine, PrintsShortIdsAndNames) {
  const std::string tail =
      " — sync resumes when that identity's updated cert reaches us";
  const std::string peer_form = "aaaaaaaa>bbbbbbbb@cccccccc/00000000/app";
  EXPECT_EQ(tree_stopped_line(report(1), {}),
            "[sync] tree 010101010101 stopped at " + peer_form +
                ": no pubkey for signer 0102 of identity 223344556677" + tail);
  // An absent signer is printed as a dash.
  EXPECT_EQ(tree_stopped_line(report(1, kPeer, std::nullopt), {}),
            "[sync] tree 010101010101 stopped at " + peer_form +
                ": no pubkey for signer - of identity 223344556677" + tail);

  ContactName names = [](const std::vector<std::uint8_t>& id) -> std::optional<std::string> {
    // Other ids, such as the 32-byte ones in the peer key, get no name, so the peer form stays as
    // it was.
    if (id.size() == 7) return std::string("carol");  // the whole uid is looked up
    return std::nullopt;
  };
  EXPECT_EQ(tree_stopped_line(report(1), names),
            "[sync] tree 010101010101 stopped at " + peer_form +
                ": no pubkey for signer 0102 of identity 223344556677(carol)" + tail);
  // A lookup that finds nobody adds a note, whereas an empty ContactName adds nothing.
  ContactName nobody = [](const std::vector<std::uint8_t>&) -> std::optional<std::string> {
    return std::nullopt;
  };
  auto short_uid = report(1);
  // Two bytes are fewer than the six printed at most, so the uid appears whole.
  short_uid.uid = {0xab, 0xcd};
  EXPECT_EQ(tree_stopped_line(short_uid, nobody),
            "[sync] tree 010101010101 stopped at " + peer_form +
                ": no pubkey for signer 0102 of identity abcd(not a contact here)" + tail);
  auto over_bound = report(1);
  // This reason replaces everything after the peer: the signer is not printed, though the report
  // still carries one, and neither is the note about resuming.
  over_bound.why = SyncStopReport::Why::OverBound;
  EXPECT_EQ(tree_stopped_line(over_bound, names),
            "[sync] tree 010101010101 stopped at " + peer_form +
                ": identity 223344556677(carol) is over its store bound — its new entries are refused");
}

TEST(TreeStoppedLine, PrintGoesToStandardErrorWithNewline) {
  testing::internal::CaptureStderr();
  print_tree_stopped(report(1), {});
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, tree_stopped_line(report(1), {}) + "\n");
}

}  // namespace
}  // namespace velk::sdk::sync
