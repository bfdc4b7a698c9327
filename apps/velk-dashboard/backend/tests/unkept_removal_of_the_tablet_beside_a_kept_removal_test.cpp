// The genesis lists the phone (01) and the tablet (02). The tablet lists
// the laptop (03, 1000); the laptop retitles (1100); the phone removes the
// tablet (2000), keeping that listing, and lists it again (3000). The
// laptop's thief, which saw up to the tablet's removal, withholds a
// removal of the tablet (3500, keeping the retitle) and shows the tablet a
// removal of the phone (2500), which the tablet keeps as it removes the
// laptop (4000), then lists a new device (04, 5000). The tablet, in the
// genesis, is senior to the laptop, and its removal does not keep the
// laptop's removal of it, so that entry changes nothing: 02 and 04 listed,
// the phone removed at 2500, the laptop at 4000; whether the removal of
// the phone keeps nothing or the removal of the tablet. The control: the
// honest entries alone end so today.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::unkept_removal_of_the_tablet_beside_a_kept_removal {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(UnkeptRemovalOfTheTabletBesideAKeptRemoval, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1), signer_element(2)});
  const document::SyncItem lists_laptop = maker.edit(1000, 2, add_signer(3));
  const document::SyncItem retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  const document::SyncItem removes_tablet = maker.edit(3500, 3, remove_signer(2), removal_of(2, {&retitles}));
  for (const bool keeps_it : {false, true}) {
    SCOPED_TRACE(keeps_it ? "the removal of the phone keeps the removal of the tablet" : "it keeps nothing");
    std::vector<const document::SyncItem*> kept;
    if (keeps_it) kept.push_back(&removes_tablet);
    const document::SyncItem removes_phone = maker.edit(2500, 3, remove_signer(1), removal_of(1, kept));
    const std::vector<document::SyncItem> honest{
        lists_laptop,
        retitles,
        maker.edit(2000, 1, remove_signer(2), removal_of(2, {&lists_laptop})),
        maker.edit(3000, 1, add_signer(2)),
        removes_phone,
        maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitles, &removes_phone})),
        maker.edit(5000, 2, add_signer(4))};
    {
      SCOPED_TRACE("the control: the honest entries alone");
      const IdentityLog device(kGenesisTime, {signer_element(1), signer_element(2)});
      for (const auto& item : honest) device.offer(item);
      expect_ends_with(device, {2, 4}, {{1, 2500}, {3, 4000}});
    }
    for (const bool thiefs_first : {false, true}) {
      SCOPED_TRACE(thiefs_first ? "the thief's entry first" : "the thief's entry last");
      const IdentityLog device(kGenesisTime, {signer_element(1), signer_element(2)});
      if (thiefs_first) device.offer(removes_tablet);
      for (const auto& item : honest) device.offer(item);
      if (!thiefs_first) device.offer(removes_tablet);
      expect_ends_with(device, {2, 4}, {{1, 2500}, {3, 4000}});
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::unkept_removal_of_the_tablet_beside_a_kept_removal
