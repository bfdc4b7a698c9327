// The phone (01) lists the tablet (02, 900), an old device (05, 950), the
// laptop (03, 1000) and a new device (06, 1050); the laptop retitles
// (1100). The tablet removes the old device (2000); the new device removes
// the stolen laptop (4000), keeping its retitle. Withheld: a removal of the
// tablet signed by the old device and the laptop, dated after both were
// removed. The laptop's signature ranks it before the new device's removal
// of the laptop, but where it is tried that removal has taken the laptop
// off: it would stand by the old device alone, having unseated the removal
// of the old device. Neither removed device may come back so.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "old_device_and_laptop_stolen.h"

namespace velk::dashboard::testing::removal_signed_beside_a_device_removed_later {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalSignedBesideADeviceRemovedLater, UnseatsNotTheRemovalOfItsOtherSigner) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest = old_device_and_laptop_removed(maker);
  for (const std::int64_t at : {4500, 6000}) {
    SCOPED_TRACE("the withheld removal dated " + std::to_string(at));
    document::SyncItem removes_tablet = maker.edit(at, 5, remove_signer(2), removal_of(2));
    removes_tablet.signatures->push_back(signature_of(maker, 3));
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, {removes_tablet},
                                             expect_only_the_stolen_devices_removed);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_signed_beside_a_device_removed_later
