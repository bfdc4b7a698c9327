// The phone (01) removed an old device (05) at 2000; the old device's key
// was not wiped, and whoever holds it later steals the laptop (03) too.
// The tablet (02) removes the laptop at 4000, knowing nothing more. The
// thief had withheld "03 adds 05 back" (2500) and "05 removes 02" (3000).
// The tablet's removal passes over the laptop's addition, so 05 is never
// listed again and cannot remove the tablet: every device, in whatever
// order it takes the entries, ends with the phone and the tablet.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removed_device_added_back {
namespace {

constexpr std::int64_t kGenesisTime = 100;

TEST(RemovedDeviceAddedBackByAThief, CannotRemoveTheThiefsRemover) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(800, 1, add_signer(5)), maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)),
      maker.edit(2000, 1, remove_signer(5), removal_of(5)), maker.edit(4000, 2, remove_signer(3), removal_of(3))};
  const std::vector<document::SyncItem> withheld{maker.edit(2500, 3, add_signer(5)),
                                                 maker.edit(3000, 5, remove_signer(2), removal_of(2))};
  for (const bool withheld_first : {false, true}) {
    SCOPED_TRACE(withheld_first ? "withheld first" : "withheld last");
    const IdentityLog device(kGenesisTime, {signer_element(1)});
    if (withheld_first) for (const auto& item : withheld) device.offer(item);
    for (const auto& item : honest) device.offer(item);
    if (!withheld_first) for (const auto& item : withheld) device.offer(item);
    expect_ends_with(device, {1, 2}, {{3, 4000}, {5, 2000}});
    const SignersFromLog history = device.history();
    for (const auto& item : withheld) EXPECT_TRUE(history.passed_over.contains(item.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_device_added_back
