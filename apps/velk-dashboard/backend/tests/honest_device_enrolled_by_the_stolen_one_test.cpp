// Honest devices that a later-stolen device listed remove it, keeping their
// own listing, beside a removal of it by a device that had not seen that
// listing and keeps nothing. Each removal counts where it is written, so
// each stands and the devices stay. A thief that lists a key of its own and
// withholds it beside the key's removal of the stolen device keeping that
// listing writes the same entries, and its key stays listed the same way:
// no rule can tell the two apart (removal_keeping_the_listing_of_its_
// cosigner_test.cpp has what it cannot do so).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::honest_device_enrolled_by_the_stolen_one {
namespace {

constexpr std::int64_t kGenesisTime = 100;

// The phone (01) lists the laptop (04, 1100); the laptop lists the tablet
// (02, 1200) and, in one case, the tablet lists the watch (03, 1250). The
// laptop is stolen: the tablet (or the watch) removes it at `keeper_at`,
// keeping the tablet's listing; the phone removes it at `phone_at` keeping
// nothing.
struct Case {
  const char* name;
  std::int64_t keeper_at;
  std::int64_t phone_at;
  bool watch_removes;
};

TEST(HonestDeviceEnrolledByTheStolenOne, StaysBesideARemovalThatHadNotSeenItsListing) {
  for (const Case& c : {Case{"the tablet removes the laptop before the phone does", 1300, 1400, false},
                        Case{"the tablet removes the laptop after the phone does", 1400, 1300, false},
                        Case{"the watch removes the laptop before the phone does", 1300, 1400, true}}) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const document::SyncItem lists_tablet = maker.edit(1200, 4, add_signer(2));
    std::vector<document::SyncItem> honest{maker.edit(1100, 1, add_signer(4)), lists_tablet};
    if (c.watch_removes) {
      honest.push_back(maker.edit(1250, 2, add_signer(3)));
      honest.push_back(maker.edit(c.keeper_at, 3, remove_signer(4), removal_of(4, {&lists_tablet})));
    } else {
      honest.push_back(maker.edit(c.keeper_at, 2, remove_signer(4), removal_of(4, {&lists_tablet})));
    }
    const document::SyncItem phones = maker.edit(c.phone_at, 1, remove_signer(4), removal_of(4));
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, {phones}, [&](const IdentityLog& device) {
      if (c.watch_removes) {
        expect_ends_with(device, {1, 2, 3}, {{4, c.keeper_at}});
      } else {
        expect_ends_with(device, {1, 2}, {{4, std::min(c.keeper_at, c.phone_at)}});
      }
    });
  }
}

// The first device (01) lists the tablet (02, 1200) and the phone (03,
// 1210), and is stolen. The tablet and the phone, each having seen only its
// own listing, each remove it (1300, 1400) keeping that listing: both stay.
TEST(HonestDeviceEnrolledByTheStolenOne, TwoDevicesEachKeepingItsOwnListingStay) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_tablet = maker.edit(1200, 1, add_signer(2));
  const document::SyncItem lists_phone = maker.edit(1210, 1, add_signer(3));
  const std::vector<document::SyncItem> tablets{lists_tablet, lists_phone,
                                                maker.edit(1300, 2, remove_signer(1), removal_of(1, {&lists_tablet}))};
  const document::SyncItem phones = maker.edit(1400, 3, remove_signer(1), removal_of(1, {&lists_phone}));
  offer_with_thiefs_entries_first_and_last(kGenesisTime, tablets, {phones}, [&](const IdentityLog& device) {
    expect_ends_with(device, {2, 3}, {{1, 1300}});
  });
}

}  // namespace
}  // namespace velk::dashboard::testing::honest_device_enrolled_by_the_stolen_one
