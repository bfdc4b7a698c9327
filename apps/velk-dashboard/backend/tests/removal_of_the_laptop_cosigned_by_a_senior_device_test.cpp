// The way out of a stolen device listed before its remover is a removal
// signed by one listed before it. Here a device listed before the laptop
// (0a, by the phone at 990) co-signs the new device's removal of the
// laptop (4000), so that removal ranks first: the laptop's late $set of
// the list to the phone and itself (4500), whichever of the removal's
// signers or the tablet it names, brings it back on no device.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"
#include "new_device_removes_the_laptop.h"

namespace velk::dashboard::testing::removal_of_the_laptop_cosigned_by_a_senior_device {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovalOfTheLaptopCosignedBySeniorDevice, LaptopStaysRemoved) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> named;
  };
  for (const Case& c : {Case{"naming the tablet and the co-signer", {2, 10}},
                        Case{"naming both signers of its removal", {6, 10}},
                        Case{"naming the tablet and both signers", {2, 6, 10}}}) {
    SCOPED_TRACE(c.name);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    NewDeviceRemovesTheLaptop history(maker);
    history.removes_laptop.signatures->push_back(signature_of(maker, 10));
    std::vector<document::SyncItem> honest = history.honest();
    honest.push_back(maker.edit(990, 1, add_signer(10)));
    honest.push_back(maker.edit(2000, 2, remove_signer(5), removal_of(5)));
    const document::SyncItem late = maker.edit(4500, 3, set_signer_list({1, 3}), removal_of_all(c.named));
    offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, late, [](const IdentityLog& device) {
      expect_ends_with(device, {1, 2, 6, 10}, {{5, 2000}, {3, 4000}});
      EXPECT_EQ(device.name(), "Ann's laptop");
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removal_of_the_laptop_cosigned_by_a_senior_device
