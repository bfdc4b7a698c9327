// A reply whose past-dated entry of a long ruled log replays beside the
// store's turn and whose later entries are of other documents: the slices
// after the run should not read the ruled log whole in the turn either.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "contact_rosters.h"
#include "log_reads.h"
#include "old_edits.h"

namespace velk::document {
namespace ruled_run_rest_of_reply {

using testing::pull_from_contact;
using testing::titled;
using Kind = PulledEntryOutcome::Kind;

TEST(RuledRun, TheSlicesAfterTheRunReadNoWholeLogInTheTurn) {
  constexpr int kEntries = 1200;
  constexpr std::size_t kRowsInOneTurn = 600;
  for (const bool more : {false, true}) {
    SCOPED_TRACE(more ? "then a document without a rule" : "the past-dated entry alone");
    testing::TwoDatabases files;
    auto rule = std::make_shared<testing::RevocableLog>();
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    testing::register_rosters(*files.store, rule);
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis("roster", &root)};
    for (int i = 0; i < kEntries; ++i) history.push_back(titled("roster", root, 2000 + 2 * i, i));
    ASSERT_THAT(pull_from_contact(*files.store, history, 50), ::testing::Each(Kind::Applied));
    files.store->intake_slice = std::chrono::hours(1);
    files.store->merges.in_turn = 64;
    files.store->merges.render_piece = 32;

    Hash other;
    std::vector<SyncItem> reply{titled("roster", root, 2000 + 2 * 10 + 1, 77)};
    if (more) reply.push_back(testing::roster_genesis("list", &other));
    ::testing::internal::CaptureStderr();
    int runs = 0;
    files.store->merges.beside_turn = [&](const Hash&) { ++runs; };
    testing::LogReads reads(files.db->connection()->db());
    EXPECT_THAT(pull_from_contact(*files.store, reply, reply.size()), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runs, 1);
    EXPECT_LE(reads.most_in_one_transaction(), kRowsInOneTurn)
        << "a transaction read the ruled log whole, holding the store's turn";
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_full_replay(files, {root});
  }
}

}  // namespace ruled_run_rest_of_reply
}  // namespace velk::document
