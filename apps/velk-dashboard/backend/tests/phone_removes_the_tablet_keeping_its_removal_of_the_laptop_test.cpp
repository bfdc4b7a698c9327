// The phone (01) lists the laptop (03, 900); the tablet's listing (02,
// 1000) is signed by the phone and the laptop. The laptop is stolen; its
// thief withholds a removal of the phone (1500) keeping the laptop's
// listing. The tablet removes the laptop (2000, keeping nothing), passing
// over that removal; later the phone removes the tablet (3000, lost),
// keeping the tablet's removal of the laptop. Both honest removals count
// where they were written: every device ends with the phone alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::phone_removes_the_tablet_keeping_its_removal_of_the_laptop {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(PhoneRemovesTheTabletKeepingItsRemovalOfTheLaptop, ThePhoneStaysAlone) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_laptop = maker.edit(900, 1, add_signer(3));
  document::SyncItem lists_tablet = maker.edit(1000, 1, add_signer(2));
  lists_tablet.signatures->push_back(signature_of(maker, 3));
  const document::SyncItem tablet_removes_laptop = maker.edit(2000, 2, remove_signer(3), removal_of(3));
  const std::vector<document::SyncItem> honest{
      lists_laptop, lists_tablet, tablet_removes_laptop,
      maker.edit(3000, 1, remove_signer(2), removal_of(2, {&tablet_removes_laptop})),
      maker.edit(6000, 1, retitle("Ann after"))};
  const document::SyncItem removes_phone = maker.edit(1500, 3, remove_signer(1), removal_of(1, {&lists_laptop}));
  offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, removes_phone, [&](const IdentityLog& device) {
    expect_ends_with(device, {1}, {{3, 2000}, {2, 3000}});
    EXPECT_EQ(device.name(), "Ann after");
  });
}

}  // namespace
}  // namespace velk::dashboard::testing::phone_removes_the_tablet_keeping_its_removal_of_the_laptop
