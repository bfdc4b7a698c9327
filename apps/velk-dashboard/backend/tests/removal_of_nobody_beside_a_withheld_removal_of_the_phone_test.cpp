// The phone (01) lists the tablet (02, 900) and the laptop (03, 1000); the
// laptop retitles (1100). The phone removes the tablet (2000) and lists it
// again (3000); the tablet removes the laptop (4000), keeping its retitle,
// and lists a new device (04, 5000). The laptop's thief withholds a removal
// of the phone (2500) and a removal that names only an id no entry lists
// (12), dated before the phone's removal of the tablet or just before the
// laptop's removal, or only the new device before it is listed. The
// tablet's removal keeps neither, and a removal of nobody removes nobody,
// so they change nothing: 01, 02 and 04 listed, the laptop removed at
// 4000. The control: the removal of the phone alone,
// which changes nothing today.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_of_nobody_beside_a_withheld_removal_of_the_phone {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalOfNobodyBesideAWithheldRemovalOfThePhone, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const TabletListedAgain history(maker);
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
    std::uint8_t named;
    std::int64_t time;
  };
  for (const Case& c : {Case{"an id no entry lists, before the phone's removal of the tablet", 12, 1999},
                        Case{"an id no entry lists, just before the laptop's removal", 12, 3999},
                        Case{"the new device, before it is listed", 4, 3999}}) {
    SCOPED_TRACE(c.name);
    const document::SyncItem removes_nobody = maker.edit(c.time, 3, retitle("thief idle"), removal_of(c.named));
    for (const bool thiefs_first : {false, true}) {
      SCOPED_TRACE(thiefs_first ? "the thief's entries first" : "the thief's entries last");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      std::vector<document::SyncItem> offered = honest;
      const std::vector<document::SyncItem> thiefs{removes_phone, removes_nobody};
      offered.insert(thiefs_first ? offered.begin() : offered.end(), thiefs.begin(), thiefs.end());
      for (const auto& item : offered) device.offer(item);
      expect_ends_with(device, {1, 2, 4}, {{3, 4000}});
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_of_nobody_beside_a_withheld_removal_of_the_phone
