// The phone (01) lists the tablet (02, 900), the old device (05, 950), the
// laptop (03, 1000) and the new device (06, 1050); the laptop retitles
// (1100). The tablet removes the old device (2000); the new device removes
// the stolen laptop (4000, keeping the retitle). Withheld by the laptop's
// thief: a listing of 09 (950, before the laptop was listed, so it never
// counts), a $set of the list to the laptop alone (1049, just before the
// new device is listed), and a retitle naming 09 removed (1051): a removal
// of a key never listed, ranked by the laptop before the new device's
// removal. The new device's removal passes over all of it: every device
// should end with the phone, the tablet and the new device.
//
// Disabled: fails today. The retitle naming 09 ranks by the laptop, before
// the new device's removal, and is tried without it; there the $set counts
// and takes the tablet off before its removal of the old device, which
// stands no more. Where the new device's removal is then ranked, the $set
// still counts (that removal, passing over the retitle's signature, is
// held back), so the new device is never listed there and lends its
// removal no power to unseat the retitle. Reading that power where the
// retitle does not stand mends this case but lets a removed device's key
// unseat the removal of its lister.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "old_device_and_laptop_stolen.h"

namespace velk::dashboard::testing::laptop_sets_the_list_before_the_new_device {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(LaptopSetsTheListBeforeTheNewDevice, DISABLED_TheNewDevicesRemovalStands) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest = old_device_and_laptop_removed(maker);
  const std::vector<document::SyncItem> thiefs{maker.edit(950, 3, add_signer(9)),
                                               maker.edit(1049, 3, set_signer_list({3})),
                                               maker.edit(1051, 3, retitle("thief idle"), removal_of(9))};
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, expect_only_the_stolen_devices_removed);
}

}  // namespace
}  // namespace velk::dashboard::testing::laptop_sets_the_list_before_the_new_device
