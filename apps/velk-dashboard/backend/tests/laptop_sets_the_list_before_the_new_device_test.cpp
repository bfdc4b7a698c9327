// The phone (01) lists the tablet (02, 900), the old device (05, 950), the
// laptop (03, 1000) and the new device (06, 1050); the laptop retitles
// (1100). The tablet removes the old device (2000); the new device removes
// the stolen laptop (4000, keeping the retitle). Withheld by the laptop's
// thief: a $set of the list to the laptop alone (1049, just before the new
// device is listed) beside a removal of its own (1051).
//
// The laptop is listed before the new device, its only remover: a removal
// by the laptop that holds because the $set counts (one naming 05, the
// tablet or the new device) is one of two signers removing each other, and
// the one listed longer stays. The way out is a device listed before the
// laptop: the phone's removal of it passes over the $set and that removal,
// and every device ends with the phone, the tablet and the new device.
// A removal naming only 09, which the laptop listed before it was listed
// itself, removes nobody: it is a plain change the new device's removal
// passes over.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "old_device_and_laptop_stolen.h"

namespace velk::dashboard::testing::laptop_sets_the_list_before_the_new_device {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct ThiefsRemoval {
  const char* name;
  std::uint8_t removes;
  bool lists_it_before_being_listed;  // a listing at 950 that never counts
};

class LaptopSetsTheListBeforeTheNewDevice : public ::testing::TestWithParam<ThiefsRemoval> {};

TEST_P(LaptopSetsTheListBeforeTheNewDevice, ThePhonesRemovalOfTheLaptopUndoesIt) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  std::vector<document::SyncItem> honest = old_device_and_laptop_removed(maker);
  const document::SyncItem retitles = honest[4];
  honest.push_back(maker.edit(5000, 1, remove_signer(3), removal_of(3, {&retitles})));
  const ThiefsRemoval& removal = GetParam();
  std::vector<document::SyncItem> thiefs{maker.edit(1049, 3, set_signer_list({3})),
                                         maker.edit(1051, 3, retitle("thief idle"), removal_of(removal.removes))};
  if (removal.lists_it_before_being_listed) thiefs.push_back(maker.edit(950, 3, add_signer(removal.removes)));
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, expect_only_the_stolen_devices_removed);
}

TEST(LaptopNamesAKeyItListedBeforeItWasListed, TheNewDevicesRemovalStands) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest = old_device_and_laptop_removed(maker);
  const std::vector<document::SyncItem> thiefs{maker.edit(950, 3, add_signer(9)),
                                               maker.edit(1049, 3, set_signer_list({3})),
                                               maker.edit(1051, 3, retitle("thief idle"), removal_of(9))};
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, expect_only_the_stolen_devices_removed);
}

INSTANTIATE_TEST_SUITE_P(ThiefsRemovals, LaptopSetsTheListBeforeTheNewDevice,
                         ::testing::Values(ThiefsRemoval{"OfAKeyNeverListed", 9, true},
                                           ThiefsRemoval{"OfTheOldDevice", 5, false},
                                           ThiefsRemoval{"OfTheTablet", 2, false},
                                           ThiefsRemoval{"OfTheNewDevice", 6, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::dashboard::testing::laptop_sets_the_list_before_the_new_device
