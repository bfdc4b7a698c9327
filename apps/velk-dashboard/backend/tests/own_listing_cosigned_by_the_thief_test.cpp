// The phone (01) lists the tablet (02), the old device (05), the laptop
// (03) and the new device (04); the old device and the laptop are stolen.
// The tablet removes the old device (2000); the laptop's thief removes the
// phone (3998), keeping none of the phone's entries, and shows it to the
// new device, whose removal of the laptop (4000) keeps it. The thieves
// sign, together, a removal of the tablet dated 3999 and withhold it. The
// laptop's removal of the phone passes over the phone's listing of the
// laptop, so it is no removal, and the withheld one changes nothing. The
// thief also hands out a copy of that listing carrying the laptop's own
// signature beside the phone's, or the old device's: a signature that
// stands nowhere there (the laptop was not listed yet; the old device's
// removal passes it over, and where that removal is unseated the old
// device's own listing is the phone's, which the laptop's entry passes over
// too) must not turn the laptop's entry back into a removal. The control:
// the listing as the phone signed it.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::own_listing_cosigned_by_the_thief {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(OwnListingCosignedByTheThief, LeavesTheLaptopsEntryNoRemoval) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> listings{maker.edit(900, 1, add_signer(2)), maker.edit(950, 1, add_signer(5)),
                                                 maker.edit(1000, 1, add_signer(3)), maker.edit(1050, 1, add_signer(4))};
  const document::SyncItem laptop_retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  const document::SyncItem removes_phone = maker.edit(3998, 3, remove_signer(1), removal_of(1));
  std::vector<document::SyncItem> honest = listings;
  honest.insert(honest.end(), {laptop_retitles, maker.edit(2000, 2, remove_signer(5), removal_of(5)), removes_phone,
                               maker.edit(4000, 4, remove_signer(3), removal_of(3, {&laptop_retitles, &removes_phone}))});
  document::SyncItem thieves = maker.edit(3999, 5, remove_signer(2), removal_of(2));
  thieves.signatures->push_back(signature_of(maker, 3));
  for (const std::optional<std::uint8_t> cosigner : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{3},
                                                     std::optional<std::uint8_t>{5}}) {
    SCOPED_TRACE(cosigner ? "the laptop's listing co-signed by " + std::to_string(*cosigner)
                          : std::string("the laptop's listing as the phone signed it"));
    std::vector<document::SyncItem> thiefs{thieves};
    if (cosigner) {
      document::SyncItem copy = listings[2];
      copy.signatures->push_back(signature_of(maker, *cosigner));
      thiefs.push_back(copy);
    }
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, {2, 4}, {{1, 3998}, {5, 2000}, {3, 4000}});
      EXPECT_TRUE(device.history().passed_over.contains(thieves.hash));
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::own_listing_cosigned_by_the_thief
