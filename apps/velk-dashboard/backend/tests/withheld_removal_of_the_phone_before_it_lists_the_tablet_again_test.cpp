// The phone (01) lists the tablet (02, 900) and the laptop (03, 1000); the
// laptop retitles (1100). The phone removes the tablet (2000) and lists it
// again (3000); the tablet removes the laptop (4000), keeping its retitle,
// and lists a new device (04, 5000). The laptop's thief, which saw up to
// the tablet's removal, withholds a removal of the phone (2500) and one of
// the tablet: dated after the laptop's removal, or before it keeping the
// removal of the phone. The tablet's removal keeps neither, so they change
// nothing: 01, 02 and 04 listed, the laptop removed at 4000. An undecided
// removal of the phone passes over no listing in the tablet's trial, so the
// tablet, senior to the laptop, stands as listed again. The control: the
// removal of the phone alone, which changes nothing today.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::withheld_removal_of_the_phone_before_it_lists_the_tablet_again {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(WithheldRemovalOfThePhoneBeforeItListsTheTabletAgain, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const TabletListedAgain history(maker);
  const document::SyncItem& retitles = history.retitles;
  const std::vector<document::SyncItem>& honest = history.honest;
  const document::SyncItem removes_phone = maker.edit(2500, 3, remove_signer(1), removal_of(1));
  {
    SCOPED_TRACE("the control: the removal of the phone alone");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(removes_phone);
    expect_ends_with(device, {1, 2, 4}, {{3, 4000}});
  }
  struct Case {
    const char* name;
    std::int64_t time;
    std::vector<const document::SyncItem*> kept;
  };
  for (const Case& c : {Case{"the tablet's removal dated after the laptop's", 6000, {}},
                        Case{"the tablet's removal keeping the phone's", 3500, {&retitles, &removes_phone}}}) {
    SCOPED_TRACE(c.name);
    const document::SyncItem removes_tablet = maker.edit(c.time, 3, remove_signer(2), removal_of(2, c.kept));
    for (const bool thiefs_first : {false, true}) {
      SCOPED_TRACE(thiefs_first ? "the thief's entries first" : "the thief's entries last");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      std::vector<document::SyncItem> offered = honest;
      const std::vector<document::SyncItem> thiefs{removes_phone, removes_tablet};
      offered.insert(thiefs_first ? offered.begin() : offered.end(), thiefs.begin(), thiefs.end());
      for (const auto& item : offered) device.offer(item);
      expect_ends_with(device, {1, 2, 4}, {{3, 4000}});
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::withheld_removal_of_the_phone_before_it_lists_the_tablet_again
