// The phone (01) lists the watch (0c, 1050), the tablet (02, 1100) and 04
// (1200), later stolen. The watch takes itself off (1300): retired, its key
// later falls into a thief's hands. The tablet removes 04 (2000); the phone
// retitles (2200). Withheld: 04's removal of the phone (1250, keeping 04's
// own listing but not the watch's or the tablet's), and the retired
// watch's removal of the tablet (1900, after its own take-off: no standing).
// Both are work that no honest removal keeps or that has no standing: the
// phone and the tablet must stay. Each alone is the control.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::retired_watch_beside_a_withheld_removal_of_the_phone {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RetiredWatchBesideAWithheldRemovalOfThePhone, ThePhoneAndTheTabletStay) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_04 = maker.edit(1200, 1, add_signer(4));
  const std::vector<document::SyncItem> honest{maker.edit(1050, 1, add_signer(12)),
                                               maker.edit(1100, 1, add_signer(2)),
                                               lists_04,
                                               maker.edit(1300, 12, remove_signer(12), removal_of(12)),
                                               maker.edit(2000, 2, remove_signer(4), removal_of(4)),
                                               maker.edit(2200, 1, retitle("Ann after"))};
  const document::SyncItem removes_phone = maker.edit(1250, 4, remove_signer(1), removal_of(1, {&lists_04}));
  const document::SyncItem watch_removes_tablet = maker.edit(1900, 12, remove_signer(2), removal_of(2));
  for (const int which : {0, 1, 2}) {
    SCOPED_TRACE(which == 0 ? "both" : which == 1 ? "04's removal of the phone alone" : "the watch's removal alone");
    std::vector<document::SyncItem> thiefs;
    if (which != 2) thiefs.push_back(removes_phone);
    if (which != 1) thiefs.push_back(watch_removes_tablet);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{4, 2000}, {12, 1300}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::retired_watch_beside_a_withheld_removal_of_the_phone
