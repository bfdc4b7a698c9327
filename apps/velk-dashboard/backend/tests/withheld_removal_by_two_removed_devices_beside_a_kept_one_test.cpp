// The phone (01) lists the tablet (02), the old device (05), the laptop
// (03) and the new device (04); the old device and the laptop are stolen.
// The tablet removes the old device (2000); the laptop's thief removes the
// phone, keeping none of the phone's entries, and shows it to the new
// device, whose removal of the laptop (4000) keeps it. Standing as a
// removal, the laptop's entry would pass over the phone's listing of the
// laptop itself, so it never stands as one: it makes a plain change, and
// no set of removals holds with it counted as a removal. The thieves also
// sign, together, a removal of the tablet dated 3999 and withheld: neither
// honest removal keeps it, so it changes nothing, wherever the laptop's
// entry sorts beside it. The control: the laptop's entry keeping the
// phone's listings, so it stands as a removal.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::withheld_removal_by_two_removed_devices_beside_a_kept_one {
namespace {

constexpr std::int64_t kGenesisTime = 100;
constexpr std::int64_t kThievesTime = 3999;

TEST(WithheldRemovalByTwoRemovedDevicesBesideAKeptOne, ChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> listings{maker.edit(900, 1, add_signer(2)), maker.edit(950, 1, add_signer(5)),
                                                 maker.edit(1000, 1, add_signer(3)), maker.edit(1050, 1, add_signer(4))};
  const document::SyncItem laptop_retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  document::SyncItem thieves = maker.edit(kThievesTime, 5, remove_signer(2), removal_of(2));
  thieves.signatures->push_back(signature_of(maker, 3));
  struct Case {
    const char* name;
    std::int64_t phone_removed;
    bool keeps_the_listings;
  };
  for (const Case& c : std::vector<Case>{{"the phone's removal sorting first", kThievesTime - 1, false},
                                         {"the phone's removal sorting after", kThievesTime + 1, false},
                                         {"the phone's removal keeping its listings (control)", kThievesTime - 1, true}}) {
    SCOPED_TRACE(c.name);
    std::vector<const document::SyncItem*> kept_of_the_phone;
    if (c.keeps_the_listings) {
      for (const auto& item : listings) kept_of_the_phone.push_back(&item);
    }
    const document::SyncItem removes_phone =
        maker.edit(c.phone_removed, 3, remove_signer(1), removal_of(1, kept_of_the_phone));
    std::vector<document::SyncItem> honest = listings;
    honest.insert(honest.end(), {laptop_retitles, maker.edit(2000, 2, remove_signer(5), removal_of(5)), removes_phone,
                                 maker.edit(4000, 4, remove_signer(3), removal_of(3, {&laptop_retitles, &removes_phone}))});
    offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thieves, [&](const IdentityLog& device) {
      expect_ends_with(device, {2, 4}, {{1, c.phone_removed}, {5, 2000}, {3, 4000}});
      EXPECT_TRUE(device.history().passed_over.contains(thieves.hash));
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::withheld_removal_by_two_removed_devices_beside_a_kept_one
