// The phone (01) lists the laptop (03, 900), the tablet (02, 1000) and the
// old device (05, 1050); the laptop and the old device are stolen. The
// laptop's thief withholds a removal of the phone (1200) keeping the three
// listings; the old device's thief a removal of the tablet. The tablet
// removes both stolen devices in one entry (2000, a $set of the list to the
// phone and itself): it passes over both thieves' removals. The phone and
// the tablet must stay, both stolen devices removed at 2000.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "identity_log_fixture.h"
#include "tablet_removes_both_thieves.h"

namespace velk::dashboard::testing::tablet_removing_a_thief_that_named_it {
namespace {

constexpr std::int64_t kGenesisTime = 100;

// The thief's withheld entries that list its keys.
using KeyListings = std::function<std::vector<document::SyncItem>(const IdentityLog& maker)>;

// `old_device_removes_tablet_at`: when the old device's thief removes the
// tablet, if at all; `phone_removes_laptop`: the phone removes the laptop
// itself at 2500; `cosigning_key`: a key of the thief's that also signs
// that removal, listed by `key_listings` if at all.
void check(std::optional<std::int64_t> old_device_removes_tablet_at, bool phone_removes_laptop = false,
           std::optional<std::uint8_t> cosigning_key = std::nullopt, const KeyListings& key_listings = nullptr) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const TabletRemovesBothThieves history(maker, 1);
  std::vector<document::SyncItem> honest = history.honest();
  if (phone_removes_laptop) honest.push_back(maker.edit(2500, 1, remove_signer(3), removal_of(3)));
  std::vector<document::SyncItem> thiefs{history.laptop_removes_phone};
  if (key_listings) {
    for (document::SyncItem& listing : key_listings(maker)) thiefs.push_back(std::move(listing));
  }
  if (old_device_removes_tablet_at) {
    thiefs.push_back(maker.edit(*old_device_removes_tablet_at, 5, remove_signer(2), removal_of(2)));
    if (cosigning_key) thiefs.back().signatures->push_back(signature_of(maker, *cosigning_key));
  }
  offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
    if (phone_removes_laptop) {
      EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids({1, 2})));
    } else {
      expect_ends_with(device, {1, 2}, {{3, 2000}, {5, 2000}});
    }
    EXPECT_EQ(device.name(), "Ann after");
  });
}

// The control: only the laptop's thief acts.
TEST(TabletRemovingAThiefThatNamedIt, StandsBesideTheLaptopsRemovalAlone) { check(std::nullopt); }

// The old device's thief names the tablet in a removal dated before the
// tablet's: undecided where the tablet's removal is ranked (held back for
// passing over the laptop's standing one), it takes the tablet off there;
// the tablet's removal passes it over, so it takes no power from it.
TEST(TabletRemovingAThiefThatNamedIt, StandsBesideARemovalNamingTheTablet) {
  for (const std::int64_t at : {1100, 1500, 1999}) {
    SCOPED_TRACE(at);
    check(at);
  }
}

// The same removal of the tablet signed beside the old device by a key the
// tablet's removal cannot pass over: one never listed, or one only the old
// device's withheld entry lists. That signature counts for nothing there.
TEST(TabletRemovingAThiefThatNamedIt, StandsBesideThatRemovalCosignedByAThiefsKey) {
  check(1500, false, 12);
  check(1500, false, 9, [](const IdentityLog& maker) {
    return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9))};
  });
}

// The same with the co-signing key listed down a chain the tablet's
// removal passes over (the old device lists 09, and 09 lists 0a, alone or
// with the old device), or listed by the other stolen device, or in other
// ways by the old device: every such signature counts for nothing there.
TEST(TabletRemovingAThiefThatNamedIt, StandsBesideThatRemovalCosignedByAKeyListedDownAChain) {
  struct Case {
    const char* name;
    KeyListings listings;
    std::uint8_t cosigner;
  };
  const std::vector<Case> cases{
      {"09 lists 0a, 0a co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)), maker.edit(1070, 9, add_signer(10))};
       },
       10},
      {"the old device and 09 list 0a together, 0a co-signs",
       [](const IdentityLog& maker) {
         document::SyncItem both = maker.edit(1070, 5, add_signer(10));
         both.signatures->push_back(signature_of(maker, 9));
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)), both};
       },
       10},
      {"the old device's $set of the list includes 09, 09 co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, set_signer_list({1, 3, 2, 5, 9}))};
       },
       9},
      {"the old device lists 09, removes it and lists it again, 09 co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)),
                                                maker.edit(1070, 5, remove_signer(9), removal_of(9)),
                                                maker.edit(1080, 5, add_signer(9))};
       },
       9},
      {"the laptop lists 09, 09 co-signs",
       [](const IdentityLog& maker) { return std::vector<document::SyncItem>{maker.edit(1060, 3, add_signer(9))}; }, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(1500, false, c.cosigner, c.listings);
  }
}

// The phone, senior to both thieves, removing the laptop itself (2500)
// keeps both honest devices too.
TEST(TabletRemovingAThiefThatNamedIt, ThePhonesOwnRemovalOfTheLaptopStandsToo) { check(1500, true); }

}  // namespace
}  // namespace velk::dashboard::testing::tablet_removing_a_thief_that_named_it
