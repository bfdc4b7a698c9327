// The phone (01) lists the laptop (03, 900) and the tablet (02, 1000); the
// laptop enrolls the old device (05, 1050); both are stolen. The old
// device's thief lists 09 (1060), which co-signs its withheld removal of
// the tablet (1500); the laptop's withheld removal of the phone (1200)
// keeps the listings. The tablet removes both stolen devices. The thief
// signs copies of honest entries with a key no standing removal leaves
// listed where the tablet's removal is written: that signature must not
// make the tablet's removal of the stolen devices weaker than it is alone.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "tablet_removes_both_thieves.h"

namespace velk::dashboard::testing::copies_signed_by_keys_the_tablet_leaves_off {
namespace {

constexpr std::int64_t kGenesisTime = 100;

// What the thief adds beyond its withheld removals.
enum class Copies {
  kNone,
  // The laptop lists 0a (1020, withheld); 0a co-signs copies of the
  // laptop's enrolment of the old device and of the tablet's removal.
  kKeyTheLaptopListed,
  // Only the copy of the tablet's removal, 0a listed by the laptop: 0a
  // had no hand in the old device's listing.
  kKeyTheLaptopListedOnTheRemovalOnly,
};

struct Case {
  const char* name;
  Copies copies;
  // The tablet removes the laptop (2000) and the old device (2010) in two
  // entries, not one $set; the laptop co-signs a copy of the second.
  bool two_removals = false;
  bool laptop_cosigns_the_second = false;
  // 0a takes itself off (1900): no signer where the tablet's removal is
  // written, so it lends that removal nothing.
  bool key_takes_itself_off = false;
};

TEST(TabletRemovingThievesBesideCopiesSignedByKeysItLeavesOff, PhoneAndTabletStay) {
  const std::vector<Case> cases{
      {"the control: one removal, no copy", Copies::kNone},
      {"0a, listed by the laptop, signs a copy of the tablet's removal only", Copies::kKeyTheLaptopListedOnTheRemovalOnly},
      {"0a, listed by the laptop, signs copies of the enrolment and of the tablet's removal",
       Copies::kKeyTheLaptopListed},
      {"0a signs both copies, then takes itself off", Copies::kKeyTheLaptopListed, false, false, true},
      {"0a signs the removal's copy only, then takes itself off", Copies::kKeyTheLaptopListedOnTheRemovalOnly, false,
       false, true},
      {"the control: two removals, no copy", Copies::kNone, true, false},
      {"two removals; the laptop, removed by the first, signs a copy of the second", Copies::kNone, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const TabletRemovesBothThieves history(maker, 3);
    const document::SyncItem& lists_old = history.lists_old;
    std::vector<document::SyncItem> removals{history.removes_both};
    if (c.two_removals) {
      removals = {maker.edit(2000, 2, remove_signer(3), removal_of(3)),
                  maker.edit(2010, 2, remove_signer(5), removal_of(5))};
    }
    std::vector<document::SyncItem> honest{history.lists_laptop, history.lists_tablet, lists_old};
    honest.insert(honest.end(), removals.begin(), removals.end());
    honest.push_back(history.retitles);

    std::vector<document::SyncItem> thiefs{maker.edit(1060, 5, add_signer(9)), history.laptop_removes_phone};
    thiefs.push_back(maker.edit(1500, 5, remove_signer(2), removal_of(2)));
    thiefs.back().signatures->push_back(signature_of(maker, 9));
    if (c.copies != Copies::kNone) {
      thiefs.push_back(maker.edit(1020, 3, add_signer(10)));
      if (c.copies == Copies::kKeyTheLaptopListed) {
        document::SyncItem enrolment = lists_old;
        enrolment.signatures->push_back(signature_of(maker, 10));
        thiefs.push_back(enrolment);
      }
      document::SyncItem copy = removals.back();
      copy.signatures->push_back(signature_of(maker, 10));
      thiefs.push_back(copy);
    }
    if (c.key_takes_itself_off) thiefs.push_back(maker.edit(1900, 10, remove_signer(10)));
    if (c.laptop_cosigns_the_second) {
      document::SyncItem copy = removals.back();
      copy.signatures->push_back(signature_of(maker, 3));
      thiefs.push_back(copy);
    }
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, thiefs, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2}, {{3, 2000}});
      EXPECT_EQ(device.name(), "Ann after");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::copies_signed_by_keys_the_tablet_leaves_off
