// A contact's run on a ruled document with a long log replays that log
// beside the store's turn: what the turn itself reads of the log (where
// every writer of the owner waits) stays about a piece, whether the run
// merges an edit into the history or leaves the root deleted or restored.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "whole_replay.h"

namespace velk::document {
namespace ruled_run_turn_reads {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

constexpr int kHistory = 600;

// Log entries ds.db hands out while the store's turn is held.
struct TurnReads {
  const DocumentStore* store = nullptr;
  std::atomic<long> rows{0};
};

int on_trace(unsigned type, void* context, void* statement, void*) {
  if (type != SQLITE_TRACE_ROW) return 0;
  auto* reads = static_cast<TurnReads*>(context);
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
  static const char kLogRows[] = "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log";
  if (sql == nullptr || std::strncmp(sql, kLogRows, sizeof kLogRows - 1) != 0) return 0;
  if (reads->store->commit_order->turn.try_lock()) {
    reads->store->commit_order->turn.unlock();
    return 0;
  }
  ++reads->rows;
  return 0;
}

TEST(RuledRunTurnReads, TheTurnReadsAboutAPieceOfTheLogWhateverTheRunLeaves) {
  const struct Case {
    const char* name;
    bool deleted_first;  // the root is in the trash, with a later edit, before the run
    std::function<SyncItem(const Hash& root)> run;
  } cases[] = {
      {"a past-dated title (the control)", false,
       [](const Hash& root) { return testing::titled("roster", root, 2000 + 2 * 5 + 1, 7); }},
      {"a deletion", false,
       [](const Hash& root) { return roster_entry("roster", root, 2000 + 2 * kHistory, testing::flag(false)); }},
      {"a restore dated before an edit in the trash", true,
       [](const Hash& root) { return roster_entry("roster", root, 2000 + 2 * kHistory + 2, testing::flag(true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis("roster", &root)};
    for (int i = 0; i < kHistory; ++i) history.push_back(testing::titled("roster", root, 2000 + 2 * i, i));
    if (c.deleted_first) {
      history.push_back(roster_entry("roster", root, 2000 + 2 * kHistory, testing::flag(false)));
      history.push_back(roster_entry("roster", root, 2000 + 2 * kHistory + 4,
                                     testing::set_field("title", cbor::Value::text("in the trash"))));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(*files.store, history, 200), ::testing::Each(Kind::Applied));
    TurnReads reads;
    reads.store = files.store.get();
    {
      auto& connection = *files.db->connection();
      ASSERT_EQ(sqlite3_trace_v2(connection.db(), SQLITE_TRACE_ROW, on_trace, &reads), SQLITE_OK);
    }
    int runs = 0;
    files.store->merges.beside_turn = [&](const Hash&) { ++runs; };
    EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{c.run(root)}, 1), ::testing::Each(Kind::Applied));
    ASSERT_EQ(sqlite3_trace_v2(files.db->connection()->db(), 0, nullptr, nullptr), SQLITE_OK);
    (void)::testing::internal::GetCapturedStderr();
    std::printf("%s on a log of %d entries: %ld log entries read in the store's turn\n", c.name, kHistory,
                reads.rows.load());
    EXPECT_GE(runs, 1) << "not taken in a run";
    EXPECT_LT(reads.rows.load(), kHistory / 3) << "the turn read the whole log: the owner's writes waited for it";
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_whole_replay(files, root);
  }
}

}  // namespace ruled_run_turn_reads
}  // namespace velk::document
