// The phone (01) lists the tablet (02, 900), the old device (05, 950) and
// the laptop (03, 1000); the tablet enrolls the new device (06, 1050); the
// laptop retitles (1100). The tablet removes the stolen old device (2000);
// the new device removes the stolen laptop (4000, keeping the retitle),
// and the tablet signs that removal too. The laptop's thief withholds a
// removal of the tablet (4500), signed after the laptop was removed. A
// second honest signature on the removal of the laptop must not give the
// laptop, listed after the tablet, a way back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "new_device_removes_the_laptop.h"

namespace velk::dashboard::testing::removal_of_the_laptop_cosigned_by_the_enroller {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalOfTheLaptopCosignedByTheTablet, LaptopStaysRemoved) {
  struct Case {
    const char* name;
    bool tablet_cosigns;
    std::int64_t laptop_removes_at;
  };
  for (const Case& c : {Case{"the control: the new device signs alone", false, 4500},
                        Case{"the tablet co-signs; the laptop removes the tablet at 4500", true, 4500},
                        Case{"the tablet co-signs; the laptop removes the tablet at 9000", true, 9000}}) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    NewDeviceRemovesTheLaptop history(maker);
    if (c.tablet_cosigns) history.removes_laptop.signatures->push_back(signature_of(maker, 2));
    std::vector<document::SyncItem> honest = history.honest();
    honest.push_back(maker.edit(2000, 2, remove_signer(5), removal_of(5)));
    const document::SyncItem removes_tablet = maker.edit(c.laptop_removes_at, 3, remove_signer(2), removal_of(2));
    offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, removes_tablet, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2, 6}, {{5, 2000}, {3, 4000}});
      EXPECT_EQ(device.name(), "Ann's laptop");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_of_the_laptop_cosigned_by_the_enroller
