// A history in which two devices are stolen and each is removed by another
// honest device: the phone (01) lists the tablet (02, 900), the old device
// (05, 950), the laptop (03, 1000) and the new device (06, 1050); the
// laptop retitles (1100); the tablet removes the old device (2000, keeping
// nothing) and the new device the laptop (4000, keeping the retitle).
#pragma once

#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {

inline std::vector<document::SyncItem> old_device_and_laptop_removed(const IdentityLog& maker) {
  const document::SyncItem retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  return {maker.edit(900, 1, add_signer(2)),
          maker.edit(950, 1, add_signer(5)),
          maker.edit(1000, 1, add_signer(3)),
          maker.edit(1050, 1, add_signer(6)),
          retitles,
          maker.edit(2000, 2, remove_signer(5), removal_of(5)),
          maker.edit(4000, 6, remove_signer(3), removal_of(3, {&retitles}))};
}

// What every device must end with, whatever the thieves withheld.
inline void expect_only_the_stolen_devices_removed(const IdentityLog& device) {
  expect_ends_with(device, {1, 2, 6}, {{5, 2000}, {3, 4000}});
  EXPECT_EQ(device.name(), "Ann's laptop");
}

}  // namespace velk::dashboard::testing
