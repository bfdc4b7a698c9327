// An edit dated before its root's head is merged into the history, which
// costs a replay of the log after it. A writer's ds.db transaction holds
// the store's turn, so that replay must not run inside one: every local
// write would wait for it, and a peer decides how long it is.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "log_reads.h"
#include "old_edits.h"

namespace velk::document {
namespace {

using testing::edit_time;
using testing::FarNode;
using testing::LogReads;
using testing::TwoDatabases;

// No transaction may read more of the log than a bounded merge replays,
// whatever the length of the log behind an old edit.
constexpr std::size_t kRowsInOneTurn = 600;

struct LongLogCase {
  const char* name;
  int roots;
  int edits;      // of each root
  int old_edits;  // of each root, spread over its log from its first edit on
};

TEST(OldEditTurn, NoTransactionReplaysTheLogBehindAnOldEdit) {
  const LongLogCase cases[] = {
      {"one old edit on a long log", 1, 600, 1},
      {"twenty old edits on a long log", 1, 600, 20},
      {"one old edit on each of four long logs", 4, 300, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FarNode far;
    TwoDatabases near;
    ASSERT_TRUE(far.store && near.store);
    near.store->intake_slice = std::chrono::hours(1);
    std::vector<Hash> roots;
    std::vector<SyncItem> reply;
    for (int r = 0; r < c.roots; ++r) {
      Hash root;
      const auto log = testing::edited_note(far, ("long " + std::to_string(r)).c_str(), c.edits, &root);
      testing::take_in_pages(near, log, 200);
      roots.push_back(root);
      for (int k = 0; k < c.old_edits; ++k) {
        const int before = k * (c.edits / c.old_edits);
        reply.push_back(testing::old_edit(far, root, edit_time(before) + 1, k));
      }
    }

    LogReads reads(near.db->connection()->db());
    testing::take_in_pages(near, reply, reply.size());
    EXPECT_LE(reads.most_in_one_transaction(), kRowsInOneTurn)
        << "a transaction, holding the store's turn, replayed the log behind an old edit";
    testing::expect_full_replay(near, roots);
  }
}

}  // namespace
}  // namespace velk::document
