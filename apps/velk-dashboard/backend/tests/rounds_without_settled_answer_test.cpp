// Entries whose standing flips from one round to the next: the phone
// removes the laptop; the laptop, after that, removes the tablet (keeping
// none of its entries); the tablet, before the phone's removal, locked the
// signer list. The lock refuses the phone's removal only while the laptop's
// entry does not count, and the laptop's entry counts only while the
// removal is refused. No round settles it, so none of the three may count,
// and the answer must not hang on how many other entries the log holds.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing {
namespace {

std::set<Bytes> current_of(const SignersFromLog& history) {
  std::set<Bytes> out;
  for (const auto& [id, fate] : history.signers) {
    if (fate.current) out.insert(id);
  }
  return out;
}

TEST(RoundsWithoutSettledAnswer, NothingInDoubtCountsWhateverTheLogsLength) {
  std::vector<std::set<Bytes>> answers;
  for (const int retitles : {0, 1, 2}) {
    SCOPED_TRACE(std::to_string(retitles) + " unrelated retitle(s) in the log");
    IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
    for (int k = 0; k < retitles; ++k) log.take(log.edit(1100 + k, 1, retitle("Ann " + std::to_string(k))));
    const std::pair<std::string, cbor::Value> keeps_none{kKeptEntries, cbor::Value::array({})};
    const auto laptop_removed = log.edit(4000, 1, remove_signer(3), {keeps_none});
    const auto tablet_removed = log.edit(5000, 3, remove_signer(2), {keeps_none});
    const auto signers_locked = log.edit(3000, 2, write_rules_locking({"signers"}));
    for (const auto* item : {&laptop_removed, &tablet_removed, &signers_locked}) log.take(*item);

    const auto history = log.history();
    EXPECT_TRUE(history.passed_over.contains(laptop_removed.hash)) << "the phone's removal is in doubt";
    EXPECT_TRUE(history.passed_over.contains(tablet_removed.hash)) << "the laptop's removal is in doubt";
    EXPECT_EQ(current_of(history), signer_ids({1, 2, 3}));
    EXPECT_EQ(log.listed(), signer_ids({1, 2, 3}));
    answers.push_back(current_of(history));
  }
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], answers[0]) << "with " << i << " retitle(s)";
}

}  // namespace
}  // namespace velk::dashboard::testing
