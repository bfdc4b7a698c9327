// A run of a long ruled log that ends in the document's deletion, and the
// restore after it: every order ends with the rows a whole replay gives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "old_edits.h"

namespace velk::document {
namespace ruled_run_trash {

using testing::pull_from_contact;
using testing::roster_entry;
using testing::titled;
using Kind = PulledEntryOutcome::Kind;

// Builds a roster with a 40-title history, feeds it scripted replies that hold a deletion and a
// later restore, and compares the stored rows with a full replay. The fixture first takes the
// history, then lowers the merge limits, so those limits govern only the replies under test. Each
// case gets a fresh fixture, and its replies go in strictly in order, since a restore has to find
// the deletion already logged.
const std::string kType = "roster";

struct Roster {
  testing::TwoDatabases files;
  std::shared_ptr<testing::RevocableLog> rule = std::make_shared<testing::RevocableLog>();
  Hash root;
  std::vector<SyncItem> history;

  Roster() {
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    testing::register_rosters(*files.store, rule);
    history.push_back(testing::roster_genesis(kType, &root));
    // Titles get even times, 2000 to 2078, which leaves the odd times free for entries dated
    // between two of them.
    for (int i = 0; i < 40; ++i) history.push_back(titled(kType, root, at(i), i));
    EXPECT_THAT(pull_from_contact(*files.store, history, 50), ::testing::Each(Kind::Applied));
    files.store->intake_slice = std::chrono::hours(1);
    // The log already holds 41 entries, genesis included, well past 8.
    files.store->merges.in_turn = 8;
    files.store->merges.render_piece = 8;
  }
  static std::int64_t at(int i) { return 2000 + 2 * static_cast<std::int64_t>(i); }
  // past(20, 1) is dated 2041, between the titles at 2040 and 2042, and carries number 101, which
  // no title of the history uses.
  SyncItem past(int i, int n) const { return titled(kType, root, at(i) + 1, 100 + n); }
  SyncItem deletion(std::int64_t time) const {
    Update u;
    u.is_delete = true;
    return roster_entry(kType, root, time, u);
  }
  SyncItem restore(std::int64_t time) const {
    // One update both restores the document and sets its title.
    Update u = testing::set_field("title", cbor::Value::text("back"));
    u.is_restore = true;
    return roster_entry(kType, root, time, u);
  }
};

TEST(RuledRun, ARunEndingInTheDeletionAndTheRestoreAfterItEndAsAWholeReplay) {
  using Replies = std::vector<std::vector<SyncItem>>;
  const struct Case {
    const char* name;
    std::function<Replies(const Roster&)> replies;
  } cases[] = {
      {"a past-dated entry and the deletion in one reply, the restore in the next",
       [](const Roster& r) { return Replies{{r.past(20, 1), r.deletion(9000)}, {r.restore(9100)}}; }},
      {"a removal and the deletion, then the restore and a past-dated entry",
       [](const Roster& r) {
         // Index 0 of the history is the genesis, so 5 and 12 are the titles dated 2008 and 2022,
         // both earlier than this entry's 2061.
         return Replies{{roster_entry(kType, r.root, Roster::at(30) + 1, testing::set_field("title", cbor::Value::text("rm")),
                                      {r.history[5].hash, r.history[12].hash}),
                         r.deletion(9000)},
                        {r.restore(9100), r.past(3, 2)}};
       }},
      {"the deletion, then the restore, then a past-dated entry in its own reply",
       [](const Roster& r) { return Replies{{r.deletion(9000)}, {r.restore(9100)}, {r.past(25, 3)}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Roster r;
    int runs = 0;
    // Hooked up after the fixture has loaded its history, so only runs caused by the replies
    // count.
    r.files.store->merges.beside_turn = [&](const Hash&) { ++runs; };
    ::testing::internal::CaptureStderr();
    for (const auto& reply : c.replies(r)) {
      // A page as large as the reply keeps its entries together.
      EXPECT_THAT(pull_from_contact(*r.files.store, reply, reply.size()),
                  ::testing::Each(::testing::AnyOf(Kind::Applied, Kind::AlreadyKnown)));
    }
    (void)::testing::internal::GetCapturedStderr();
    // Without this check the case could pass with everything merged in the turn.
    EXPECT_GE(runs, 1) << "no entry was replayed beside the turn";
    EXPECT_TRUE(r.files.lagging().empty());
    testing::expect_full_replay(r.files, {r.root});
  }
}

}  // namespace ruled_run_trash
}  // namespace velk::document
