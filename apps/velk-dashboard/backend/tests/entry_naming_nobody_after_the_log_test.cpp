// An entry that names for removal only an id no entry lists removes nobody
// and makes a plain change. Dated after the whole log, it is taken as any
// other plain change there: by a removed device, logged as counting for
// nothing without the log judged whole; by a listed signer, leaving the
// signers as they are, taken as the last of what counts. The control: the
// same entries without the note.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "counted_identity_rule.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing::entry_naming_nobody_after_the_log {
namespace {

TEST(EntryNamingNobodyAfterTheLog, IsTakenWithoutTheWholeLogJudged) {
  struct Case {
    const char* name;
    std::uint8_t signer;  // 2: removed at 2000; 1: listed
    bool names_nobody;
  };
  for (const Case& c : {Case{"control: the removed device's retitles", 2, false},
                        Case{"the removed device's retitles naming an id no entry lists", 2, true},
                        Case{"control: the phone's retitles", 1, false},
                        Case{"the phone's retitles naming an id no entry lists", 1, true}}) {
    SCOPED_TRACE(c.name);
    const IdentityLog log(1000, {signer_element(1), signer_element(2)});
    auto rule = std::make_shared<CountedIdentityRule>(false);
    log.store->set_log_rule("identity", rule);
    log.take(log.edit(2000, 1, remove_signer(2), removal_of(2)));
    log.take(log.edit(2100, 1, retitle("Ann")));
    const int judged = rule->whole_logs;
    for (int i = 0; i < 10; ++i) {
      std::vector<std::pair<std::string, cbor::Value>> notes;
      if (c.names_nobody) notes = removal_of(12);
      log.take(log.edit(3000 + i, c.signer, retitle("Ann " + std::to_string(i)), std::move(notes)));
    }
    EXPECT_EQ(rule->whole_logs - judged, 0) << "entries that change nothing before them had the whole log judged";
    EXPECT_EQ(log.name(), c.signer == 1 ? "Ann 9" : "Ann");
    EXPECT_EQ(log.listed(), signer_ids({1}));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::entry_naming_nobody_after_the_log
