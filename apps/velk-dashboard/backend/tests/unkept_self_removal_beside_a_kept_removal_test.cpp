// The genesis lists the phone (01) and the tablet (02). The tablet lists
// the laptop (03, 1000); the laptop retitles (1100); the phone removes the
// tablet (2000), keeping that listing, and lists it again (3000). The
// laptop's thief, which saw up to the tablet's removal, removes the phone
// (2500) and shows it to the tablet, which removes the laptop (4000)
// keeping the retitle and that removal, and lists a new device (04, 5000).
// The thief also withholds the laptop taking itself off (before its retitle
// or at 2500), keeping its removal of the phone. The tablet's removal does
// not keep that entry, so it changes nothing: 02 and 04 listed, the phone
// removed at 2500, the laptop at 4000. The control: the honest entries
// alone end so today.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::unkept_self_removal_beside_a_kept_removal {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(UnkeptSelfRemovalBesideAKeptRemoval, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1), signer_element(2)});
  const document::SyncItem lists_laptop = maker.edit(1000, 2, add_signer(3));
  const document::SyncItem retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  const document::SyncItem removes_phone = maker.edit(2500, 3, remove_signer(1), removal_of(1));
  const std::vector<document::SyncItem> honest{
      lists_laptop,
      retitles,
      maker.edit(2000, 1, remove_signer(2), removal_of(2, {&lists_laptop})),
      maker.edit(3000, 1, add_signer(2)),
      removes_phone,
      maker.edit(4000, 2, remove_signer(3), removal_of(3, {&retitles, &removes_phone})),
      maker.edit(5000, 2, add_signer(4))};
  {
    SCOPED_TRACE("the control: the honest entries alone");
    const IdentityLog device(kGenesisTime, {signer_element(1), signer_element(2)});
    for (const auto& item : honest) device.offer(item);
    expect_ends_with(device, {2, 4}, {{1, 2500}, {3, 4000}});
  }
  for (const std::int64_t time : {1050, 2500}) {
    SCOPED_TRACE(time);
    const document::SyncItem takes_itself_off =
        maker.edit(time, 3, remove_signer(3), removal_of(3, {&removes_phone}));
    for (const bool thiefs_first : {false, true}) {
      SCOPED_TRACE(thiefs_first ? "the thief's entry first" : "the thief's entry last");
      const IdentityLog device(kGenesisTime, {signer_element(1), signer_element(2)});
      if (thiefs_first) device.offer(takes_itself_off);
      for (const auto& item : honest) device.offer(item);
      if (!thiefs_first) device.offer(takes_itself_off);
      expect_ends_with(device, {2, 4}, {{1, 2500}, {3, 4000}});
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::unkept_self_removal_beside_a_kept_removal
