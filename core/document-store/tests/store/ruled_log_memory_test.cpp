// One small entry dated before a contact's ruled document's history (as an
// offline device's edit of its identity document is) should hold no more
// memory for a longer log than the same entry of a document without a rule
// does: what the merge holds is bounded by what it changes, not by the log
// the rule judges.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "noted_roster.h"

namespace velk::document {
namespace ruled_log_memory {

using testing::kNoteBytes;

TEST(RuledLogMemory, AnEarlyEntryHoldsNoMoreForTheRuleThanWithoutIt) {
  constexpr int kShort = 20, kLong = 120;
  // What the longer log holds beyond the shorter, in its entries alone.
  const std::int64_t more_log = std::int64_t{kLong - kShort} * static_cast<std::int64_t>(kNoteBytes);
  std::int64_t more_held[2] = {0, 0};  // by the longer log, without the rule and with it
  const std::string types[2] = {"list", "roster"};
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(types[t]);
    testing::NotedRoster short_log(types[t], kShort), long_log(types[t], kLong);
    const std::int64_t short_peak = testing::early_title_into_copy(short_log, types[t]).peak,
                       long_peak = testing::early_title_into_copy(long_log, types[t]).peak;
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
