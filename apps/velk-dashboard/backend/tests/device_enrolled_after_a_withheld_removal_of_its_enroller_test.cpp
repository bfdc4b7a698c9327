// The phone (01) lists the tablet (02, 900), an old device (05, 950), the
// laptop (03, 1000) and a new device (06, 1050); the laptop retitles
// (1100). The tablet removes the old device (2000); the new device removes
// the stolen laptop (4000), keeping the entries of the laptop's it held.
// The laptop's thief withholds a removal of the phone dated 1040, before
// the phone enrolled the new device: where it counted, the new device
// would never have been listed. The new device's removal of the laptop
// passes it over, so the new device is a signer, and its removal may
// unseat whatever the entries it keeps leave without standing: here a
// removal of the tablet the old device and the laptop signed (1500), which
// the new device saw and keeps, so the tablet's later removal of the old
// device no longer counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::device_enrolled_after_a_withheld_removal_of_its_enroller {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* name;
  bool tablet_removed;  // the new device saw and keeps the removal of the tablet
};

TEST(DeviceEnrolledAfterAWithheldRemovalOfItsEnroller, RemovesTheThiefWhateverItKeeps) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const document::SyncItem retitles = maker.edit(1100, 3, retitle("Ann's laptop"));
  document::SyncItem removes_tablet = maker.edit(1500, 5, remove_signer(2), removal_of(2));
  removes_tablet.signatures->push_back(signature_of(maker, 3));
  const document::SyncItem removes_phone = maker.edit(1040, 3, remove_signer(1), removal_of(1));
  for (const Case& c : {Case{"keeping a removal of the tablet", true}, Case{"keeping the retitle only", false}}) {
    SCOPED_TRACE(c.name);
    std::vector<document::SyncItem> honest{maker.edit(900, 1, add_signer(2)),  maker.edit(950, 1, add_signer(5)),
                                           maker.edit(1000, 1, add_signer(3)), maker.edit(1050, 1, add_signer(6)),
                                           retitles,
                                           maker.edit(2000, 2, remove_signer(5), removal_of(5))};
    if (c.tablet_removed) {
      honest.push_back(removes_tablet);
      honest.push_back(maker.edit(4000, 6, remove_signer(3), removal_of(3, {&retitles, &removes_tablet})));
    } else {
      honest.push_back(maker.edit(4000, 6, remove_signer(3), removal_of(3, {&retitles})));
    }
    offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, removes_phone, [&](const IdentityLog& device) {
      if (c.tablet_removed) {
        expect_ends_with(device, {1, 5, 6}, {{2, 1500}, {3, 4000}});
      } else {
        expect_ends_with(device, {1, 2, 6}, {{5, 2000}, {3, 4000}});
      }
      EXPECT_EQ(device.name(), "Ann's laptop");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::device_enrolled_after_a_withheld_removal_of_its_enroller
