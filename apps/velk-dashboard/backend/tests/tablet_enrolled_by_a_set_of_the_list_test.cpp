// The phone (01) enrolls the tablet (02, 1000) by a $set of the list (or by
// a $push, the control), then 04 (1100), later stolen. The tablet, senior
// to 04, removes 04 (2000); the phone may retitle after (2200). Withheld by
// the thief: 04's removal of the phone (1500), keeping 04's own listing. A
// $set that only adds takes nobody off: where the thief's removal of the
// phone is undecided it still counts, and the phone and the tablet stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::tablet_enrolled_by_a_set_of_the_list {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(TabletEnrolledByASetOfTheList, RemovesTheThiefAsIfPushed) {
  for (const bool by_set : {false, true}) {
    for (const bool phone_retitles : {false, true}) {
      SCOPED_TRACE(by_set ? "enrolled by $set" : "enrolled by $push");
      SCOPED_TRACE(phone_retitles ? "the phone retitles after" : "the phone silent after");
      const IdentityLog maker(kGenesisTime, {signer_element(1)});
      const document::SyncItem lists_04 = maker.edit(1100, 1, add_signer(4));
      std::vector<document::SyncItem> honest{maker.edit(1000, 1, by_set ? set_signer_list({1, 2}) : add_signer(2)),
                                             lists_04, maker.edit(2000, 2, remove_signer(4), removal_of(4))};
      if (phone_retitles) honest.push_back(maker.edit(2200, 1, retitle("Ann after")));
      const document::SyncItem removes_phone = maker.edit(1500, 4, remove_signer(1), removal_of(1, {&lists_04}));
      offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, removes_phone, [&](const IdentityLog& device) {
        expect_ends_with(device, {1, 2}, {{4, 2000}});
        if (phone_retitles) {
          EXPECT_EQ(device.name(), "Ann after");
        }
      });
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::tablet_enrolled_by_a_set_of_the_list
