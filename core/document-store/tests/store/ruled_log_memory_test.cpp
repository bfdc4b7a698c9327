// One small entry dated before a contact's ruled document's history (as an
// offline device's edit of its identity document is) should hold no more
// memory for a longer log than the same entry of a document without a rule
// does: what the merge holds is bounded by what it changes, not by the log
// the rule judges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "heap_peak.h"
#include "noted_roster.h"
#include "two_databases.h"

namespace velk::document {
namespace ruled_log_memory {

using testing::kNoteBytes;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// The heap's peak while a copy of `history` takes a two-byte title edit
// dated before all of its notes.
std::int64_t peak_of_early_title(testing::NotedRoster& history, const std::string& type) {
  testing::TwoDatabases d;
  d.open_copy_of(history.files);
  d.store->verifier = std::make_shared<testing::FakeVerifier>();
  testing::register_rosters(*d.store, std::make_shared<testing::RevocableLog>());
  const std::vector<SyncItem> early{testing::titled(type, history.root, 1500, 3)};
  ::testing::internal::CaptureStderr();
  std::int64_t peak = 0;
  {
    testing::HeapPeak counting;
    EXPECT_THAT(pull_from_contact(*d.store, early, 1), ::testing::Each(Kind::Applied));
    peak = counting.above_start();
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.lagging().empty());
  return peak;
}

TEST(RuledLogMemory, AnEarlyEntryHoldsNoMoreForTheRuleThanWithoutIt) {
  constexpr int kShort = 20, kLong = 120;
  // What the longer log holds beyond the shorter, in its entries alone.
  const std::int64_t more_log = std::int64_t{kLong - kShort} * static_cast<std::int64_t>(kNoteBytes);
  std::int64_t more_held[2] = {0, 0};  // by the longer log, without the rule and with it
  const std::string types[2] = {"list", "roster"};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(types[t]);
    testing::NotedRoster short_log(types[t], kShort), long_log(types[t], kLong);
    const std::int64_t short_peak = peak_of_early_title(short_log, types[t]),
                       long_peak = peak_of_early_title(long_log, types[t]);
    more_held[t] = long_peak - short_peak;
    std::printf("%s: a two-byte entry dated before the log: the heap peaked %jd bytes above its start over %d "
                "notes, %jd over %d (the longer log holds %jd bytes more)\n",
                types[t].c_str(), static_cast<std::intmax_t>(short_peak), kShort,
                static_cast<std::intmax_t>(long_peak), kLong, static_cast<std::intmax_t>(more_log));
  }
  // Without a rule the merge holds less than the longer log's entries.
  EXPECT_LT(more_held[0], more_log);
  // The rule's verdict needs which entries count, not the entries held at once.
  EXPECT_LT(more_held[1] - more_held[0], more_log / 8) << "the rule's merge held the whole log";
}

}  // namespace ruled_log_memory
}  // namespace velk::document
