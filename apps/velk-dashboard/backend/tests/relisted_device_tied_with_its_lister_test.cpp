// The laptop (03), listed by the phone (01), lists a device at 1220 and
// takes it off at 1270; it lists the tablet (02) at 1340, and the tablet
// lists the device again at 1380. The tablet is stolen: the device removes
// it at 1410, keeping the listing it made. The thief signs "02 removes the
// device" and withholds it, dated after the device's removal (2711) or
// backdated between the listing again and it (1400). The device was listed
// before the tablet; listed again by it, it is never senior to it, but no
// junior either: the two removals tie. A true tie has no honest side a peer
// can verify, so which removal stands goes by the signers' ids, which a
// thief cannot pick once enrolled: the device's when its id sorts before
// the tablet's (07), the thief's when it sorts after (04). The thief's date,
// which it picks freely, never changes the outcome, and every device ends
// alike whichever entry it takes first.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::relisted_device_tied_with_its_lister {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RelistedDeviceTiedWithItsLister, TheSignersIdsPickTheRemovalThatStandsWhateverTheThiefsDate) {
  for (const std::uint8_t relisted : {7, 4}) {
    const bool device_sorts_first = signer_id(relisted) < signer_id(2);
    ASSERT_EQ(relisted == 7, device_sorts_first) << "the keys' ids sort as the cases say";
    for (const std::int64_t thiefs_time : {2711, 1400}) {
      SCOPED_TRACE("device " + std::to_string(relisted) + ", the thief's removal at " + std::to_string(thiefs_time));
      const IdentityLog maker(kGenesisTime, {signer_element(1)});
      const document::SyncItem listed_again = maker.edit(1380, 2, add_signer(relisted));
      const document::SyncItem devices = maker.edit(1410, relisted, remove_signer(2), removal_of(2, {&listed_again}));
      const std::vector<document::SyncItem> honest{
          maker.edit(1130, 1, add_signer(3)),        maker.edit(1220, 3, add_signer(relisted)),
          maker.edit(1270, 3, remove_signer(relisted), removal_of(relisted)),
          maker.edit(1340, 3, add_signer(2)),        listed_again,
          devices};
      const document::SyncItem thiefs = maker.edit(thiefs_time, 2, remove_signer(relisted), removal_of(relisted));
      offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
        if (device_sorts_first) {
          expect_ends_with(device, {1, 3, relisted}, {{2, 1410}});
          EXPECT_TRUE(device.history().passed_over.contains(thiefs.hash));
        } else {
          expect_ends_with(device, {1, 2, 3}, {{relisted, thiefs_time}});
          EXPECT_TRUE(device.history().passed_over.contains(devices.hash));
        }
      });
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::relisted_device_tied_with_its_lister
