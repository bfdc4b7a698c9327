// A contact's restore of its ruled document, deleted by its own deletion:
// one that is the log's last and that the rule vouches for is written as a
// restore without a rule is, judging no whole log; any other replays the
// whole log. Either way the root ends as a replay of its whole log gives
// it, and its rows as a render in full of that log; a failed render or a
// crash before it leaves the root marked and mended in full; what the
// restore grows the files is charged to the contact. ds.db and an
// encrypted rendered.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "whole_replay.h"

namespace velk::document {
namespace ruled_restore_as_last {

using testing::noted;
using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

const std::string kType = "roster";

struct ProcessDied {};

SyncItem deletion(const Hash& root, std::int64_t time) { return roster_entry(kType, root, time, testing::flag(false)); }

SyncItem restore(const Hash& root, std::int64_t time, const std::vector<Hash>& revokes = {}) {
  return roster_entry(kType, root, time, testing::flag(true), revokes);
}

SyncItem titled_as(const Hash& root, std::int64_t time, const char* title) {
  return roster_entry(kType, root, time, testing::set_field("title", cbor::Value::text(title)));
}

// A roster with four notes (dated 2000 to 2006) and its deletion at 5000.
struct Deleted {
  Hash root;
  std::vector<SyncItem> history;
};

Deleted deleted_roster(DocumentStore& store) {
  Deleted d;
  d.history.push_back(testing::roster_genesis(kType, &d.root));
  for (int i = 0; i < 4; ++i) d.history.push_back(noted(kType, d.root, 2000 + 2 * i, i));
  d.history.push_back(deletion(d.root, 5000));
  EXPECT_THAT(pull_from_contact(store, d.history, 1), ::testing::Each(Kind::Applied));
  return d;
}

TEST(RuledRestoreAsLast, EachRestoreEndsAsAWholeReplayOfTheLog) {
  const struct Case {
    const char* name;
    // Entries taken once the roster is deleted, one a reply; the last is
    // the restore.
    std::function<std::vector<SyncItem>(const Deleted&)> entries;
    bool whole;  // the restore has the whole log judged
  } cases[] = {
      {"the log's last", [](const Deleted& d) { return std::vector<SyncItem>{restore(d.root, 6000)}; }, false},
      {"after an edit taken in the trash",
       [](const Deleted& d) {
         return std::vector<SyncItem>{titled_as(d.root, 5500, "in the trash"), restore(d.root, 6000)};
       },
       false},
      {"with a title written beside it",
       [](const Deleted& d) {
         Update u = testing::flag(true);
         u.set["title"] = cbor::Value::text("back");
         return std::vector<SyncItem>{roster_entry(kType, d.root, 6000, u)};
       },
       false},
      {"passing over a note", [](const Deleted& d) { return std::vector<SyncItem>{restore(d.root, 6000, {d.history[2].hash})}; },
       true},
      {"dated before an edit taken in the trash",
       [](const Deleted& d) {
         return std::vector<SyncItem>{titled_as(d.root, 6500, "in the trash"), restore(d.root, 6000)};
       },
       true},
      {"dated before the deletion", [](const Deleted& d) { return std::vector<SyncItem>{restore(d.root, 4000)}; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    auto rule = std::make_shared<testing::RevocableLog>();
    testing::register_rosters(*files.store, rule);
    const Deleted d = deleted_roster(*files.store);
    std::vector<SyncItem> entries = c.entries(d);
    const SyncItem restored = entries.back();
    entries.pop_back();
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(*files.store, entries, 1), ::testing::Each(Kind::Applied));
    const int judged = rule->whole_logs;
    EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{restored}, 1), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rule->whole_logs > judged, c.whole);
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_whole_replay(files, d.root);
  }
}

// A restore taken as the log's last whose render fails, and the render in
// full after it, leaves rendered.db as it was and the root marked; the
// next entry renders it in full. One whose process dies between its commit
// and its render is rendered in full at the next start.
TEST(RuledRestoreAsLast, AFailedRenderOrACrashBeforeItIsMendedInFull) {
  {
    SCOPED_TRACE("a failed render");
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    auto rule = std::make_shared<testing::RevocableLog>();
    testing::register_rosters(*files.store, rule);
    const Deleted d = deleted_roster(*files.store);
    const auto before = files.dump();
    files.renderer->failures = 2;  // the render, and the render in full after it
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{restore(d.root, 6000)}, 1),
                ::testing::Each(Kind::Applied));
    EXPECT_EQ(files.lagging(), std::set<Hash>{d.root});
    EXPECT_TRUE(files.dump() == before) << "a failed render left rows half-written";
    EXPECT_THAT(pull_from_contact(*files.store, std::vector<SyncItem>{titled_as(d.root, 7000, "after")}, 1),
                ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_whole_replay(files, d.root);
  }
  {
    SCOPED_TRACE("a crash between the commit and the render");
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
    const Deleted d = deleted_roster(*files.store);
    const auto before = files.dump();
    files.store->commit_order->before_render = [] { throw ProcessDied{}; };
    EXPECT_THROW(pull_from_contact(*files.store, std::vector<SyncItem>{restore(d.root, 6000)}, 1), ProcessDied);
    ASSERT_TRUE(files.dump() == before) << "the render ran before the process died";
    ASSERT_TRUE(files.db->get_document(d.root).value()) << "the restore did not commit";
    files.reopen();
    ASSERT_TRUE(files.store);
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_rosters(*files.store, std::make_shared<testing::RevocableLog>());
    render_stale_roots(*files.store);
    EXPECT_TRUE(files.db->render_stale_roots().value().empty());
    testing::expect_whole_replay(files, d.root);
  }
}

// What the restore grows both files by (the row and its items current
// again, notes of kNoteBytes) is charged to the contact: no less, and not
// much more.
TEST(RuledRestoreAsLast, WhatTheRestoreGrowsIsChargedToTheContact) {
  constexpr std::int64_t kSlack = 64 * 1024;
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  testing::register_rosters(d.store(), std::make_shared<testing::RevocableLog>());
  const Deleted deleted = deleted_roster(d.store());
  const std::uint64_t before = d.in_use(), charged_before = d.charged();
  EXPECT_THAT(pull_from_contact(d.store(), std::vector<SyncItem>{restore(deleted.root, 6000)}, 1),
              ::testing::Each(Kind::Applied));
  const std::int64_t grew = static_cast<std::int64_t>(d.in_use()) - static_cast<std::int64_t>(before);
  const std::int64_t charged = static_cast<std::int64_t>(d.charged()) - static_cast<std::int64_t>(charged_before);
  std::printf("the restore grew both files %jd bytes; the contact was charged %jd\n", static_cast<std::intmax_t>(grew),
              static_cast<std::intmax_t>(charged));
  EXPECT_GT(grew, static_cast<std::int64_t>(testing::kNoteBytes)) << "the items did not come back";
  EXPECT_GE(charged + kSlack, grew) << "grown and not charged";
  EXPECT_LE(charged, grew + kSlack) << "charged more than grown";
}

}  // namespace ruled_restore_as_last
}  // namespace velk::document
