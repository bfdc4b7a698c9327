// The phone (01) is the identity's first device. It listed the laptop (03)
// at 800, and the laptop enrolled the tablet (05) at 850. The phone is
// stolen; the tablet removes it at 3000, keeping the phone's listing of the
// laptop (all of the phone's entries it saw). The thief, holding the
// removed phone's key, signs "01 removes 03" dated 4000, after its removal:
// a removed signer's entry, which counts for nothing. Were it to stand, it
// would pass over the laptop's enrolment of the tablet, so the tablet's
// removal would no longer count and the thief would hold the identity
// again, with the laptop and the tablet gone. A device removed cannot come
// back by removing the device that enrolled its remover, however senior it
// was: the tablet's removal must stand on every device, in whatever order
// it takes the entries. The control: a second laptop (02), listed by the
// phone after the first, stolen and removed by the tablet the same way.
// Disabled: it fails today. The two removals each hold alone, and the one
// whose signer was listed first (the phone) stays, so the first device's
// thief keeps the identity; the junior control passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removed_first_device_removing_its_removers_enroller {
namespace {

constexpr std::int64_t kGenesisTime = 100;

// `stolen` is removed by the tablet at 3000 and its thief removes the
// laptop at 4000; the device must end with `listed`.
void expect_the_tablets_removal_stands(std::uint8_t stolen, std::initializer_list<std::uint8_t> listed) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem laptop_listed = maker.edit(800, 1, add_signer(3));
  std::vector<document::SyncItem> honest{laptop_listed, maker.edit(850, 3, add_signer(5))};
  if (stolen != 1) honest.push_back(maker.edit(900, 1, add_signer(stolen)));
  honest.push_back(maker.edit(3000, 5, remove_signer(stolen),
                              stolen == 1 ? removal_of(1, {&laptop_listed}) : removal_of(stolen)));
  const document::SyncItem thiefs = maker.edit(4000, stolen, remove_signer(3), removal_of(3));
  offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
    expect_ends_with(device, listed, {{stolen, 3000}});
    EXPECT_TRUE(device.history().passed_over.contains(thiefs.hash));
  });
}

TEST(RemovedFirstDeviceRemovingItsRemoversEnroller, AJuniorDevicesRemovalChangesNothing) {
  expect_the_tablets_removal_stands(2, {1, 3, 5});
}

TEST(RemovedFirstDeviceRemovingItsRemoversEnroller, DISABLED_TheFirstDevicesRemovalChangesNothing) {
  expect_the_tablets_removal_stands(1, {3, 5});
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_first_device_removing_its_removers_enroller
