// A contact's deletion of the owner's roster, whose run the owner's edits
// make start over until it replays in its turn: the root's render in full
// is made in pieces there, with no history to take back first (titles render
// no rows), so the first piece begins with the erase. Pieces are small
// enough that the history spills past that first piece. When the first
// piece fails, the root is rendered in full, not that piece alone: it ends
// as a replay of its whole log gives it, or stays marked for one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "owned_roster.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/render_handover.h"
#include "whole_replay.h"

namespace velk::document {
namespace ruled_first_piece {

using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr int kTitles = 20;

TEST(RuledFirstPiece, AFailedFirstPieceWithTheEraseHasTheRootRenderedInFull) {
  const struct Case {
    const char* name;
    int failures;  // renders failing from the first after the deletion commits
  } cases[] = {
      {"the first piece fails", 1},
      {"the first piece and the render in full after it fail", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::OwnedRoster r;
    std::vector<SyncItem> titles;
    for (int i = 0; i < kTitles; ++i) {
      titles.push_back(r.relayed(100 + i, testing::set_field("title", cbor::Value::text("t" + std::to_string(i)))));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(r.d.store(), titles, 10), ::testing::Each(Kind::Applied));
    r.d.store().intake_slice = std::chrono::hours(1);
    r.d.store().merges.in_turn = 8;
    // The genesis's two signers fill a piece but for the erase.
    r.d.store().merges.render_piece = 3;
    const std::vector<SyncItem> deleted{r.relayed(9000, testing::flag(false))};
    // Each try of the run beside the turn finds the owner's edit landed
    // under it, until it replays in its turn.
    int tries = 0;
    r.d.store().merges.beside_turn = [&](const Hash&) {
      auto done = edit(r.d.store(), testing::by(r.root),
                       testing::set_field("title", cbor::Value::text("own " + std::to_string(tries))), kPulling,
                       static_cast<std::uint64_t>(r.t0 + 200 + tries));
      ++tries;
      EXPECT_TRUE(done) << done.error().display();
    };
    int renders = 0;  // since the deletion committed
    r.d.store().commit_order->before_render = [&] {
      if (!r.d.files.db->get_log_entry(deleted.front().hash).value()) return;
      if (++renders == 1) r.d.files.renderer->failures = c.failures;
    };
    EXPECT_THAT(pull_from_contact(r.d.store(), deleted, 1), ::testing::Each(Kind::Applied));
    r.d.store().merges.beside_turn = nullptr;
    r.d.store().commit_order->before_render = nullptr;
    EXPECT_GE(tries, 3) << "the run did not replay in its turn";
    ASSERT_FALSE(r.d.files.db->get_document(r.root).value()) << "the deletion did not commit";
    if (c.failures > 1) {
      EXPECT_EQ(r.d.files.lagging(), std::set<Hash>{r.root});
      EXPECT_THAT(r.d.files.db->render_stale_roots().value(), ::testing::Contains(r.root));
      render_stale_roots(r.d.store());
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.d.files.lagging().empty());
    EXPECT_TRUE(r.d.files.db->render_stale_roots().value().empty());
    testing::expect_whole_replay(r.d.files, r.root);
  }
}

}  // namespace ruled_first_piece
}  // namespace velk::document
