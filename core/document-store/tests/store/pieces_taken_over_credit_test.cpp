// A contact's past-dated entry has the owner's roster rendered again in
// pieces, the first taking the history back (what it frees is owed to the
// pieces after it). Amid them the owner edits the roster dated within that
// history: the whole log decides, and its render in full takes the pieces'
// place. What the pieces had freed was theirs: it is no credit for the
// contact's next entry of the roster, which is charged what it grows the
// files, as after a restart, when nothing of the pieces is left in memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "owned_roster.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/render_handover.h"
#include "whole_replay.h"

namespace velk::document {
namespace pieces_taken_over_credit {

using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr int kHistory = 100;
constexpr int kEditAt = 2;  // the run's render the owner's edit lands after
constexpr std::size_t kLaterNote = 40000;
// Where a row lands in the pages: what a charge may stray from the growth.
constexpr std::uint64_t kPage = 4096;

TEST(PiecesTakenOverCredit, TheContactsNextEntryIsChargedWhatItGrowsTheFiles) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted before the next entry" : "the next entry in the same run of the program");
    testing::OwnedRoster r;
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(r.pull_notes(kHistory), ::testing::Each(Kind::Applied));
    testing::EditAmidPieces<void> amid(r.d.store(), kEditAt, [&r] {
      // Dated amid the contact's notes: not the log's last, so the whole
      // log is replayed and the roster rendered in full.
      auto done = edit(r.d.store(), testing::by(r.root), testing::set_field("signers.0.note", cbor::Value::text("own")),
                       kPulling, static_cast<std::uint64_t>(r.t0 + 1101));
      EXPECT_TRUE(done) << done.error().display();
    });
    const std::vector<SyncItem> early{r.relayed(1001, testing::set_field("title", cbor::Value::text("early")))};
    EXPECT_THAT(pull_from_contact(r.d.store(), early, 1), ::testing::Each(Kind::Applied));
    ASSERT_TRUE(amid.landed().has_value()) << "the owner's edit did not land amid the pieces";
    amid.landed()->get();
    r.d.store().commit_order->before_render = nullptr;
    r.d.store().commit_order->on_wait = nullptr;
    r.d.store().merges.beside_turn = nullptr;
    ASSERT_TRUE(r.d.files.lagging().empty());
    if (restart) {
      r.d.files.reopen();
      ASSERT_TRUE(r.d.files.store);
      DocumentStore& store = r.d.store();
      store.verifier = std::make_shared<testing::FakeVerifier>();
      testing::register_rosters(store, r.rule);
      store.intake_slice = std::chrono::hours(1);
      store.merges.in_turn = 8;
      store.merges.render_piece = 16;
      render_stale_roots(store);
    }

    // Dated before the last note only: its run renders little of the
    // history again, in one turn.
    const std::vector<SyncItem> later{
        r.relayed(1197, testing::set_field("signers.0.note", cbor::Value::text(std::string(kLaterNote, 'L'))))};
    const std::uint64_t before = r.d.in_use(), charged_before = r.d.charged();
    EXPECT_THAT(pull_from_contact(r.d.store(), later, 1), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    const std::uint64_t grown = r.d.in_use() - before, charged = r.d.charged() - charged_before;
    std::printf("%s: the contact's next entry grew both files %ju bytes, charged %ju\n",
                restart ? "after a restart" : "same run", static_cast<std::uintmax_t>(grown),
                static_cast<std::uintmax_t>(charged));
    EXPECT_GE(grown, kLaterNote) << "the entry's note was not rendered";
    EXPECT_GE(charged + kPage, grown) << "the pieces' credit let the contact off what its entry grew";
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_whole_replay(r.d.files, r.root);
  }
}

}  // namespace pieces_taken_over_credit
}  // namespace velk::document
