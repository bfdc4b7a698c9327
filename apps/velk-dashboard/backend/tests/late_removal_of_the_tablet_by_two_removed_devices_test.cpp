// The phone (01) lists an old device (05, 500), the tablet (02, 900) and
// the laptop (03, 1000); the laptop retitles (1100). The phone removes the
// old device (2000); the tablet removes the laptop (4000), keeping its
// retitle, and lists a new device (04, 5000). Both stolen, the laptop's
// thief withholds a removal of the phone (1500) and, with the old device's
// thief, signs a removal of the tablet dated after both removals (6000).
// Neither is kept by a removal of its signers, so they change nothing: 01,
// 02 and 04 listed, the old device removed at 2000, the laptop at 4000. The
// control: the removal of the phone alone, which changes nothing today.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::late_removal_of_the_tablet_by_two_removed_devices {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(LateRemovalOfTheTabletByTwoRemovedDevices, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  const std::vector<document::SyncItem> honest{maker.edit(500, 1, add_signer(5)),
                                               maker.edit(900, 1, add_signer(2)),
                                               maker.edit(1000, 1, add_signer(3)),
                                               retitles,
                                               maker.edit(2000, 1, remove_signer(5), removal_of(5)),
                                               maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitles})),
                                               maker.edit(5000, 2, add_signer(4))};
  const document::SyncItem removes_phone = maker.edit(1500, 3, remove_signer(1), removal_of(1));
  document::SyncItem removes_tablet = maker.edit(6000, 5, remove_signer(2), removal_of(2));
  removes_tablet.signatures->push_back(signature_of(maker, 3));
  {
    SCOPED_TRACE("the control: the removal of the phone alone");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(removes_phone);
    expect_ends_with(device, {1, 2, 4}, {{5, 2000}, {3, 4000}});
  }
  for (const bool thiefs_first : {false, true}) {
    SCOPED_TRACE(thiefs_first ? "the thieves' entries first" : "the thieves' entries last");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    std::vector<document::SyncItem> offered = honest;
    const std::vector<document::SyncItem> thiefs{removes_phone, removes_tablet};
    offered.insert(thiefs_first ? offered.begin() : offered.end(), thiefs.begin(), thiefs.end());
    for (const auto& item : offered) device.offer(item);
    expect_ends_with(device, {1, 2, 4}, {{5, 2000}, {3, 4000}});
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::late_removal_of_the_tablet_by_two_removed_devices
