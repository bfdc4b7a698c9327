// A history in which the tablet removes two stolen devices at once: the
// phone (01) lists the laptop (03, 900) and the tablet (02, 1000), and
// `old_lister` the old device (05, 1050); the tablet sets the list to the
// phone and itself, removing both and keeping nothing (2000), and retitles
// (6000). The laptop's thief withholds a removal of the phone (1200) that
// keeps the three listings.
#pragma once

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {

struct TabletRemovesBothThieves {
  TabletRemovesBothThieves(const IdentityLog& maker, std::uint8_t old_lister)
      : lists_laptop(maker.edit(900, 1, add_signer(3))),
        lists_tablet(maker.edit(1000, 1, add_signer(2))),
        lists_old(maker.edit(1050, old_lister, add_signer(5))),
        removes_both(maker.edit(2000, 2, set_signer_list({1, 2}), removal_of_all({3, 5}))),
        retitles(maker.edit(6000, 2, retitle("Ann after"))),
        laptop_removes_phone(
            maker.edit(1200, 3, remove_signer(1), removal_of(1, {&lists_laptop, &lists_tablet, &lists_old}))) {}

  std::vector<document::SyncItem> honest() const { return {lists_laptop, lists_tablet, lists_old, removes_both, retitles}; }

  document::SyncItem lists_laptop, lists_tablet, lists_old, removes_both, retitles, laptop_removes_phone;
};

}  // namespace velk::dashboard::testing
