// The rule remembers its answer for a ruled root's log under the log's
// version, read before the log is walked (after a run, so that the next
// entry is taken without the whole log). A removal landing between that
// read and the walk must not leave the answer for the log with the removal
// kept under the version before it; and the next entry is taken as a replay
// of the whole log gives it either way: a version once moved is never asked
// again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../../src/store/ruled_merge.h"
#include "owned_roster.h"
#include "whole_replay.h"

namespace velk::document {
namespace ruled_remembered_version {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr int kTitles = 20;
constexpr int kRevoked = 5;

TEST(RuledRememberedVersion, AnAnswerIsKeptOnlyUnderTheVersionOfTheLogWalked) {
  testing::OwnedRoster r;
  std::vector<SyncItem> titles;
  for (int i = 0; i < kTitles; ++i) {
    titles.push_back(r.relayed(100 + i, testing::set_field("title", cbor::Value::text("t" + std::to_string(i)))));
  }
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(r.d.store(), titles, 10), ::testing::Each(Kind::Applied));
  r.d.store().intake_slice = std::chrono::hours(1);
  r.d.store().merges.in_turn = 8;
  // A rule that remembers nothing yet of the log as it stands.
  auto rule = std::make_shared<testing::RevocableLog>();
  r.d.store().set_log_rule("roster", rule);
  const auto walked = r.d.files.db->log_version(r.root).value();
  ASSERT_TRUE(walked);
  const std::vector<SyncItem> removal{
      r.relayed(500, testing::set_field("title", cbor::Value::text("removal")), {titles[kRevoked].hash})};
  bool landed = false;
  rule->before_remembered_walk = [&] {
    if (landed) return;
    landed = true;
    EXPECT_THAT(pull_from_contact(r.d.store(), removal, 1), ::testing::Each(Kind::Applied));
  };
  (void)store_detail::remember_stored_answer(r.d.store(), r.root, *rule);
  rule->before_remembered_walk = nullptr;
  ASSERT_TRUE(landed);
  ASSERT_NE(r.d.files.db->log_version(r.root).value(), walked) << "the removal did not move the log";
  if (auto kept = rule->remembered(r.root, *walked)) {
    EXPECT_FALSE(kept->stays_passed_over(titles[kRevoked].hash))
        << "the answer for the log with the removal kept under the version before it";
  }
  // The next entry, sorting last, is taken on what the rule remembers.
  EXPECT_THAT(pull_from_contact(r.d.store(), std::vector<SyncItem>{r.relayed(
                                                 600, testing::set_field("title", cbor::Value::text("later")))},
                                1),
              ::testing::Each(Kind::Applied));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.d.files.lagging().empty());
  testing::expect_whole_replay(r.d.files, r.root);
  auto row = r.d.files.db->get_document(r.root).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->doc.get("title")->as_text(), "later");
}

}  // namespace ruled_remembered_version
}  // namespace velk::document
