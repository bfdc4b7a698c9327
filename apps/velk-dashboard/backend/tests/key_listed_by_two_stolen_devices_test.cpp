// The phone (01) lists the tablet (02, 1100) and two devices later stolen,
// 04 (1200) and 0a (1300); 0a retitles (1400). The tablet removes 04 (2000)
// and the phone removes 0a (2100, keeping its retitle). The thieves
// withhold two entries: "list 09" dated 1449, before either removal, and
// "09 removes the phone" dated 1462, keeping the phone's listing of the
// tablet and 0a's retitle. The listing is the stolen devices' unkept work,
// so 09 is never a signer and its removal removes nobody: the phone and
// the tablet stay, whoever of the thieves signed the listing. Signed by
// both, the listing holds 09 up until the removals of both pass it over:
// the phone's removal of 0a, tried first while the tablet's of 04 is still
// undecided, finds 09 listed by 04 and the phone taken off, and must stand
// once the tablet's removal does.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::key_listed_by_two_stolen_devices {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(KeyListedByTwoStolenDevices, ItsRemovalChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_tablet = maker.edit(1100, 1, add_signer(2));
  const document::SyncItem retitles = maker.edit(1400, 10, retitle("Ann 0a"));
  const std::vector<document::SyncItem> honest{lists_tablet,
                                               maker.edit(1200, 1, add_signer(4)),
                                               maker.edit(1300, 1, add_signer(10)),
                                               retitles,
                                               maker.edit(2000, 2, remove_signer(4), removal_of(4)),
                                               maker.edit(2100, 1, remove_signer(10), removal_of(10, {&retitles}))};
  const document::SyncItem removes_phone = maker.edit(1462, 9, remove_signer(1), removal_of(1, {&lists_tablet, &retitles}));
  for (const std::vector<std::uint8_t>& listers : {std::vector<std::uint8_t>{4}, {10}, {4, 10}}) {
    std::string name = "09 listed by";
    for (const std::uint8_t n : listers) name += " " + std::to_string(n);
    SCOPED_TRACE(name);
    document::SyncItem lists_09 = maker.edit(1449, listers.front(), add_signer(9));
    if (listers.size() > 1) lists_09.signatures->push_back(signature_of(maker, listers.back()));
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    for (const auto& item : honest) device.offer(item);
    device.offer(lists_09);
    device.offer(removes_phone);
    expect_ends_with(device, {1, 2}, {{4, 2000}, {10, 2100}});
    EXPECT_TRUE(device.history().passed_over.contains(removes_phone.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::key_listed_by_two_stolen_devices
