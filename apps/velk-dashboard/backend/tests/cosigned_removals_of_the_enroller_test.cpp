// Two stolen devices against the honest ones, each thief co-signing with a
// key that a removal takes off.
//
// First: the phone (01) lists the tablet (02, 900), the old device (05, 950)
// and the laptop (03, 1000); the tablet enrolls the new device (06, 1050);
// the laptop retitles (1100); the new device removes the stolen laptop
// (4000, keeping the retitle). The laptop's thief signs a copy of that
// removal with a second key and withholds a removal of the tablet and of
// that key (4500). The laptop, listed after the tablet, must not come back.
// (Where that key is 09, listed by the old device and kept by the tablet's
// removal of it, 09 is a signer the thief holds: it may take the tablet and
// the new device off by right until a device removes it, so that case
// proves nothing of the laptop's late removal.)
//
// Second: the tablet enrolls the old device; the phone's removal by the
// laptop and the old device's removal of the tablet, co-signed by a key
// only the old device's entries list, are withheld; the tablet removes
// both stolen devices (2000). Phone and tablet must stay.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "identity_log_fixture.h"
#include "new_device_removes_the_laptop.h"
#include "tablet_removes_both_thieves.h"

namespace velk::dashboard::testing::cosigned_removals_of_the_enroller {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(CosignedLateRemovalOfTheEnroller, LaptopStaysRemoved) {
  struct Case {
    const char* name;
    // The key the laptop's thief co-signs the new device's removal with.
    std::uint8_t cosigner;
    // The old device lists 09 (1060), and the tablet's removal of the old
    // device (2000) keeps that listing (it counted where it was written).
    bool old_device_lists_kept_key;
    // When the tablet removes the old device.
    std::int64_t old_removed_at;
    // The thief signs a copy of the new device's removal of the laptop with
    // that key (else its late removal alone, the control).
    bool cosigns = true;
    // The late removal is a $set of the list to the phone and the laptop,
    // else a $pull of the tablet.
    bool sets_list = true;
  };
  const std::vector<Case> cases{
      {"the old device, removed by the tablet after the new device's removal", 5, false, 5000},
      {"the control: a key the old device listed and the tablet's removal of it kept; no copy", 9, true, 2000,
       false},
      {"a key the old device listed and the tablet's removal of it kept, the late removal pulling the tablet and "
       "09 by id",
       9, true, 2000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const NewDeviceRemovesTheLaptop history(maker);
    const document::SyncItem old_lists = maker.edit(1060, 5, add_signer(9));
    std::vector<document::SyncItem> honest = history.honest();
    std::vector<const document::SyncItem*> old_kept;
    if (c.old_device_lists_kept_key) {
      honest.push_back(old_lists);
      old_kept.push_back(&old_lists);
    }
    honest.push_back(maker.edit(c.old_removed_at, 2, remove_signer(5), removal_of(5, old_kept)));
    std::vector<document::SyncItem> thiefs;
    document::SyncItem cosigned = history.removes_laptop;
    cosigned.signatures->push_back(signature_of(maker, c.cosigner));
    if (c.cosigns) thiefs.push_back(cosigned);
    thiefs.push_back(maker.edit(4500, 3, c.sets_list ? set_signer_list({1, 3}) : remove_signer(2),
                                removal_of_all({2, c.cosigner})));
    const std::int64_t old_at = c.old_removed_at;
    const bool kept_key_stays = c.old_device_lists_kept_key;
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      if (kept_key_stays) {
        expect_ends_with(device, {1, 2, 6, 9}, {{5, old_at}, {3, 4000}});
      } else {
        expect_ends_with(device, {1, 2, 6}, {{5, old_at}, {3, 4000}});
      }
      EXPECT_EQ(device.name(), "Ann's laptop");
    });
  }
}

TEST(TabletRemovingThievesOfADeviceItEnrolled, PhoneAndTabletStay) {
  struct Case {
    const char* name;
    std::function<std::vector<document::SyncItem>(const IdentityLog& maker)> listings;
    std::uint8_t cosigner;  // 0: none
  };
  const std::vector<Case> cases{
      {"the control: no co-signer", [](const IdentityLog&) { return std::vector<document::SyncItem>{}; }, 0},
      {"the old device lists 09, 09 co-signs",
       [](const IdentityLog& maker) { return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9))}; }, 9},
      {"09 lists 0a, 0a co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, add_signer(9)), maker.edit(1070, 9, add_signer(10))};
       },
       10},
      {"the old device's $set of the list includes 09, 09 co-signs",
       [](const IdentityLog& maker) {
         return std::vector<document::SyncItem>{maker.edit(1060, 5, set_signer_list({1, 3, 2, 5, 9}))};
       },
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const TabletRemovesBothThieves history(maker, 2);
    const std::vector<document::SyncItem> honest = history.honest();
    std::vector<document::SyncItem> thiefs = c.listings(maker);
    thiefs.push_back(history.laptop_removes_phone);
    thiefs.push_back(maker.edit(1500, 5, remove_signer(2), removal_of(2)));
    if (c.cosigner != 0) thiefs.back().signatures->push_back(signature_of(maker, c.cosigner));
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{3, 2000}, {5, 2000}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

// The laptop (03, 900) enrolls the old device (05, 1050) before both are
// stolen; the old device lists 09 (1060), which co-signs its withheld
// removal of the tablet (1500). The tablet removes both stolen devices
// (2000); the laptop's thief adds signatures of removed devices to a copy
// of that removal. A signature it removes counts for nothing there, so it
// gives the thief no hand in the tablet's removal.
TEST(TabletRemovingThievesOfADeviceTheLaptopEnrolled, PhoneAndTabletStay) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> added_to_the_copy;
  };
  const std::vector<Case> cases{
      {"the control: no copy", {}},
      {"the laptop signs a copy", {3}},
      {"the old device signs a copy", {5}},
      {"both sign a copy", {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const TabletRemovesBothThieves history(maker, 3);
    const std::vector<document::SyncItem> honest = history.honest();
    std::vector<document::SyncItem> thiefs{maker.edit(1060, 5, add_signer(9)), history.laptop_removes_phone};
    thiefs.push_back(maker.edit(1500, 5, remove_signer(2), removal_of(2)));
    thiefs.back().signatures->push_back(signature_of(maker, 9));
    if (!c.added_to_the_copy.empty()) {
      document::SyncItem copy = history.removes_both;
      for (const std::uint8_t n : c.added_to_the_copy) copy.signatures->push_back(signature_of(maker, n));
      thiefs.push_back(copy);
    }
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{3, 2000}});
      // The tablet's removal passes over the laptop's listing of the old
      // device: it was never a signer, whoever else signs a copy.
      EXPECT_FALSE(device.history().signers.contains(signer_id(5)));
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::cosigned_removals_of_the_enroller
