// What a ruled root's merge beside the turn judges (the rule's verdict on
// the log with the run's entries, and the answer remembered for the log as
// it then stands) holds what the rule keeps of each entry, not the log: the
// rule walks the log a page at a time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "../../src/store/ruled_merge.h"
#include "contact_rosters.h"
#include "heap_peak.h"
#include "noted_roster.h"
#include "two_databases.h"

namespace velk::document {
namespace ruled_merge_plan_memory {

using testing::kNoteBytes;
using Kind = PulledEntryOutcome::Kind;

// A title edit of `root` dated before its notes, as a run holds it before
// logging it.
LogEntry early_title(const Hash& root) {
  const SyncItem item = testing::titled("roster", root, 1500, 3);
  LogEntry entry;
  entry.hash = item.hash;
  entry.prev = root;
  entry.root = root;
  entry.doc_type = "roster";
  entry.time = item.time;
  entry.cbor = item.data;
  entry.signatures = item.signatures;
  return entry;
}

using Judge = std::function<void(const DocumentStore&, const Hash&, const LogRule&, int notes)>;

// The heap's peak while `judge` runs with a rule that remembers nothing yet.
std::int64_t peak_of(const testing::NotedRoster& roster, int notes, const Judge& judge) {
  const testing::RevocableLog rule;
  testing::HeapPeak counting;
  judge(*roster.files.store, roster.root, rule, notes);
  return counting.above_start();
}

TEST(RuledMergePlanMemory, TheRuleWalksTheLogInsteadOfHoldingIt) {
  constexpr int kShort = 20, kLong = 120;
  const std::int64_t more_log = std::int64_t{kLong - kShort} * static_cast<std::int64_t>(kNoteBytes);
  const struct {
    const char* what;
    Judge judge;
  } cases[] = {
      {"planning the merge of an entry dated before the log",
       [](const DocumentStore& store, const Hash& root, const LogRule& rule, int notes) {
         auto plan = store_detail::plan_ruled_merge(store, root, rule, {early_title(root)});
         ASSERT_TRUE(plan);
         EXPECT_EQ(plan->entries, static_cast<std::size_t>(notes) + 1);
         EXPECT_EQ(plan->from, 1500);
         EXPECT_FALSE(plan->whole);
         EXPECT_TRUE(plan->passed_over.empty());
         EXPECT_TRUE(plan->counted_changed);
       }},
      {"remembering the answer for the log as stored",
       [](const DocumentStore& store, const Hash& root, const LogRule& rule, int) {
         ASSERT_TRUE(store_detail::remember_stored_answer(store, root, rule));
         auto version = store.persistence->log_version(root);
         ASSERT_TRUE(version && version.value());
         EXPECT_NE(rule.remembered(root, *version.value()), nullptr);
       }},
  };
  const testing::NotedRoster short_log("roster", kShort), long_log("roster", kLong);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t more_held = peak_of(long_log, kLong, c.judge) - peak_of(short_log, kShort, c.judge);
    std::printf("%s: the heap peaked %jd bytes higher over %d notes than over %d (the log holds %jd bytes more)\n", c.what,
                static_cast<std::intmax_t>(more_held), kLong, kShort, static_cast<std::intmax_t>(more_log));
    EXPECT_LT(more_held, more_log / 8) << "held the log: " << more_held << " bytes more for " << more_log;
  }
}

}  // namespace ruled_merge_plan_memory
}  // namespace velk::document
