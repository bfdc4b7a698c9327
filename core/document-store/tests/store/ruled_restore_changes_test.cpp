// A contact's restore of its ruled document, deleted by its own deletion,
// that changes more than the title beside bringing it back: whichever way
// the store takes it, the root ends as a replay of its whole log gives it,
// and its rows as a render in full of that log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "whole_replay.h"

namespace velk::document {
namespace ruled_restore_changes {

using testing::pull_from_contact;
using testing::roster_entry;
using Kind = PulledEntryOutcome::Kind;

TEST(RuledRestoreChanges, ARestoreChangingMoreEndsAsAWholeReplay) {
  const struct Case {
    const char* name;
    const char* field;
    cbor::Value value;
  } cases[] = {
      {"a new title (the control)", "title", cbor::Value::text("back")},
      {"another type", "_type", cbor::Value::text("list")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TwoDatabases files;
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    auto rule = std::make_shared<testing::RevocableLog>();
    testing::register_rosters(*files.store, rule);
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis("roster", &root)};
    for (int i = 0; i < 4; ++i) history.push_back(testing::noted("roster", root, 2000 + 2 * i, i));
    history.push_back(roster_entry("roster", root, 5000, testing::flag(false)));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(*files.store, history, 1), ::testing::Each(Kind::Applied));
    const int judged = rule->whole_logs;
    Update u = testing::flag(true);
    u.set[c.field] = c.value;
    const auto outcome = pull_from_contact(*files.store, std::vector<SyncItem>{roster_entry("roster", root, 6000, u)}, 1);
    (void)::testing::internal::GetCapturedStderr();
    std::printf("%s: taken as %d, %s\n", c.name, static_cast<int>(outcome.front()),
                rule->whole_logs > judged ? "the whole log judged" : "taken as the log's last");
    if (outcome != std::vector<Kind>{Kind::Applied}) continue;  // refused: nothing to compare
    EXPECT_TRUE(files.lagging().empty());
    testing::expect_whole_replay(files, root);
  }
}

}  // namespace ruled_restore_changes
}  // namespace velk::document
