// A history in which a device the tablet enrolled removes the stolen
// laptop: the phone (01) lists the tablet (02, 900), the old device (05,
// 950) and the laptop (03, 1000); `enroller` lists the new device (06,
// 1050); the laptop retitles (1100); the new device removes the laptop
// (4000, keeping the retitle). Each test adds the removal of the stolen old
// device its own way.
#pragma once

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {

struct NewDeviceRemovesTheLaptop {
  explicit NewDeviceRemovesTheLaptop(const IdentityLog& maker, std::uint8_t enroller = 2)
      : lists_tablet(maker.edit(900, 1, add_signer(2))),
        lists_old(maker.edit(950, 1, add_signer(5))),
        lists_laptop(maker.edit(1000, 1, add_signer(3))),
        lists_new(maker.edit(1050, enroller, add_signer(6))),
        retitles(maker.edit(1100, 3, retitle("Ann's laptop"))),
        removes_laptop(maker.edit(4000, 6, remove_signer(3), removal_of(3, {&retitles}))) {}

  // Every entry above, the removal of the laptop last.
  std::vector<document::SyncItem> honest() const {
    return {lists_tablet, lists_old, lists_laptop, lists_new, retitles, removes_laptop};
  }

  document::SyncItem lists_tablet, lists_old, lists_laptop, lists_new, retitles, removes_laptop;
};

}  // namespace velk::dashboard::testing
