// The phone (01) lists the watch (0c, 1200), then two devices that are
// later stolen: 04 (1400) and 0a (1500). The watch removes 04 (3200) and
// the phone removes 0a (4300). The thieves sign "remove the phone" dated
// 3805, keeping the phone's listings of the two of them, and withhold it:
// 04's signature comes after 04's removal, 0a's before its removal, which
// does not keep it. The entry is a removed signer's that no removal keeps,
// so it must change nothing: the phone and the watch stay, the stolen
// devices stay removed. 04's signature counts only where the watch's
// removal does not stand, and the thieves' removal, passing over the
// phone's listing of the watch, would unseat it: 0a's signature, passed over
// by the phone's removal, must lend it no power to. The control: the same
// removal signed by 0a alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removal_of_the_phone_by_two_stolen_devices {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalOfThePhoneByTwoStolenDevices, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem lists_04 = maker.edit(1400, 1, add_signer(4));
  const document::SyncItem lists_0a = maker.edit(1500, 1, add_signer(10));
  const std::vector<document::SyncItem> honest{maker.edit(1200, 1, add_signer(12)), lists_04, lists_0a,
                                               maker.edit(3200, 12, remove_signer(4), removal_of(4)),
                                               maker.edit(4300, 1, remove_signer(10), removal_of(10))};
  for (const bool cosigned : {false, true}) {
    SCOPED_TRACE(cosigned ? "signed by 0a and 04" : "signed by 0a alone");
    document::SyncItem thiefs = maker.edit(3805, 10, remove_signer(1), removal_of(1, {&lists_04, &lists_0a}));
    if (cosigned) thiefs.signatures->push_back(signature_of(maker, 4));
    offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 12}, {{4, 3200}, {10, 4300}});
      EXPECT_TRUE(device.history().passed_over.contains(thiefs.hash));
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_of_the_phone_by_two_stolen_devices
