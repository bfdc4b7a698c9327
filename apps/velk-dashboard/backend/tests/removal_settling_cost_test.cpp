// What judging an identity's log costs when the signer listed first fills
// it with removals: some that never stand (they name 02, which they leave
// listed, and pass over 02's retitle) and some that do (they name an id no
// entry lists). The signer may be a stolen phone that the tablet (02)
// removes afterwards, its removals withheld until then: any peer can relay
// them, and every device replays the whole log for each it takes. So the
// replays one answer needs must grow no faster than the square of the
// removals; growing as the cube, forty such entries hold every device busy
// for minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::settling_cost {
namespace {

TEST(RemovalSettlingCost, RemovalsThatNeverStandAreNotSettledAgainOneByOne) {
  for (const bool removed_afterwards : {false, true}) {
    for (const int each : {4, 8}) {
      SCOPED_TRACE(std::string(removed_afterwards ? "the phone removed afterwards; " : "") + std::to_string(each) + " of each");
      const IdentityLog maker(100, {signer_element(1), signer_element(2), signer_element(3)});
      std::vector<document::SyncItem> items{maker.edit(150, 2, retitle("by 02"))};
      for (int i = 0; i < each; ++i) {
        items.push_back(maker.edit(200 + i, 1, retitle("never " + std::to_string(i)), removal_of(2)));
      }
      for (int i = 0; i < each; ++i) {
        items.push_back(maker.edit(1000 + i, 1, retitle("stands " + std::to_string(i)),
                                   removal_of(static_cast<std::uint8_t>(100 + i))));
      }
      if (removed_afterwards) items.push_back(maker.edit(5000, 2, remove_signer(1), removal_of(1)));
      const std::size_t removals = items.size() - 1;
      const identity_rule::Answer answer =
          identity_rule::answer_log(log_of(maker, items), document::entry_allowed(*maker.store));
      EXPECT_LE(answer.replays.size(), removals * removals);
      // The answer itself: 02 stays; the phone only when nobody removed it.
      ASSERT_TRUE(answer.history.signers.contains(signer_id(2)));
      EXPECT_TRUE(answer.history.signers.at(signer_id(2)).current);
      ASSERT_TRUE(answer.history.signers.contains(signer_id(1)));
      EXPECT_EQ(answer.history.signers.at(signer_id(1)).current, !removed_afterwards);
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::settling_cost
