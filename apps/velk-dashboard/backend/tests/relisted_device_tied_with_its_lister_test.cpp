// The laptop (03), listed by the phone (01), lists a device at 1220 and
// takes it off at 1270; it lists the tablet (02) at 1340, and the tablet
// lists the device again at 1380. The tablet is stolen: the device removes
// it at 1410, keeping the listing it made. The thief signs "02 removes the
// device" dated 2711, after its removal: a removed signer's entry, which
// counts for nothing. The device was listed before the tablet; listed
// again by it, it is never senior to it, but no junior either: of the two
// removals the earlier in merge order, the device's, must stand, whatever
// the two keys' hashes. Which key sorts first must not decide who holds
// the identity: one case with the device's id sorting before the tablet's
// (07), one after it (04).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::relisted_device_tied_with_its_lister {
namespace {

constexpr std::int64_t kGenesisTime = 100;

void expect_the_devices_removal_stands(std::uint8_t relisted) {
  ASSERT_EQ(relisted == 7, signer_id(relisted) < signer_id(2)) << "the keys' ids sort as the cases say";
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem listed_again = maker.edit(1380, 2, add_signer(relisted));
  const std::vector<document::SyncItem> honest{
      maker.edit(1130, 1, add_signer(3)),        maker.edit(1220, 3, add_signer(relisted)),
      maker.edit(1270, 3, remove_signer(relisted), removal_of(relisted)),
      maker.edit(1340, 3, add_signer(2)),        listed_again,
      maker.edit(1410, relisted, remove_signer(2), removal_of(2, {&listed_again}))};
  const document::SyncItem thiefs = maker.edit(2711, 2, remove_signer(relisted), removal_of(relisted));
  offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
    expect_ends_with(device, {1, 3, relisted}, {{2, 1410}});
    EXPECT_TRUE(device.history().passed_over.contains(thiefs.hash));
  });
}

TEST(RelistedDeviceTiedWithItsLister, ItsRemovalStandsWhenItsIdSortsFirst) { expect_the_devices_removal_stands(7); }

TEST(RelistedDeviceTiedWithItsLister, ItsRemovalStandsWhenItsIdSortsLast) { expect_the_devices_removal_stands(4); }

}  // namespace
}  // namespace velk::dashboard::testing::relisted_device_tied_with_its_lister
