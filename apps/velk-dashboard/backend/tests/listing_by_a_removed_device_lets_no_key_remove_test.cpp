// The phone (01) lists the laptop (03, at 1000) and the tablet (02, at 2000),
// removes the laptop (4000) and the tablet (4100). The tablet's thief lists
// the laptop again at 6000, after its own removal: that entry counts for
// nothing, so the laptop is no signer after 4000 (nor ever, on a device that
// never got the phone's listing of it), and its thief's removals of the phone
// (3999 and 6000, each keeping what it saw) remove nobody. The device must end
// with the phone listed and the tablet removed at 4100, the laptop removed at
// 4000 where it was listed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::listing_by_a_removed_device_lets_no_key_remove {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(ListingByARemovedDeviceLetsNoKeyRemove, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem adds_laptop = maker.edit(1000, 1, add_signer(3));
  const document::SyncItem adds_tablet = maker.edit(2000, 1, add_signer(2));
  const document::SyncItem laptop_retitles = maker.edit(2500, 3, retitle("Ann L"));
  const document::SyncItem removes_laptop = maker.edit(4000, 1, remove_signer(3), removal_of(3, {&laptop_retitles}));
  const document::SyncItem removes_tablet = maker.edit(4100, 1, remove_signer(2), removal_of(2));
  // What the laptop's thief saw.
  const std::vector<const document::SyncItem*> seen{&adds_laptop, &adds_tablet, &laptop_retitles, &removes_laptop};
  const document::SyncItem lists_laptop_again = maker.edit(6000, 2, add_signer(3));
  const document::SyncItem first_removal = maker.edit(3999, 3, remove_signer(1), removal_of(1, seen));
  std::vector<const document::SyncItem*> seen_and_first = seen;
  seen_and_first.push_back(&first_removal);
  const document::SyncItem second_removal = maker.edit(6000, 3, remove_signer(1), removal_of(1, seen_and_first));

  for (const bool laptop_listed : {false, true}) {
    SCOPED_TRACE(laptop_listed ? "the device holds the laptop's listing" : "the laptop never listed here");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    if (laptop_listed) device.offer(adds_laptop);
    for (const auto* item : {&adds_tablet, &removes_laptop, &removes_tablet, &lists_laptop_again, &first_removal,
                             &second_removal}) {
      device.offer(*item);
    }
    if (laptop_listed) {
      expect_ends_with(device, {1}, {{2, 4100}, {3, 4000}});
    } else {
      expect_ends_with(device, {1}, {{2, 4100}});
    }
    const SignersFromLog history = device.history();
    EXPECT_TRUE(history.passed_over.contains(lists_laptop_again.hash));
    EXPECT_TRUE(history.passed_over.contains(second_removal.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::listing_by_a_removed_device_lets_no_key_remove
