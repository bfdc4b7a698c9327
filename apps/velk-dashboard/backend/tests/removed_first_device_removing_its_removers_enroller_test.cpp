// The phone (01) is the identity's first device. It listed the laptop (03)
// at 800, and the laptop enrolled the tablet (05) at 850. A stolen device
// is removed by the tablet at 3000 (keeping what of the stolen device's
// work it saw), and the thief answers with "removes the laptop", which
// passes over the laptop's enrolment of the tablet. Each removal then holds
// alone: with the tablet's standing the thief's signer is off, with the
// thief's the tablet was never listed. Nothing peers can verify tells the
// honest one apart (the dates are the signers' own), so the senior signer's
// removal stays, on every device and in whatever order the entries arrive:
// a junior stolen device (02, listed by the phone at 900) is removed, but
// a stolen first device takes the identity back. Its thief may date the
// answer after its removal or before; neither changes which stays.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing::removed_first_device_removing_its_removers_enroller {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Case {
  const char* story;
  std::uint8_t stolen;
  std::int64_t thiefs_time;
  bool tablets_removal_stands;
  std::initializer_list<std::uint8_t> listed;
  std::pair<std::uint8_t, std::int64_t> removed;
};

TEST(RemovedFirstDeviceRemovingItsRemoversEnroller, TheSeniorOfTheTwoRemovalsStays) {
  const Case cases[] = {
      {"a junior device's thief answers after its removal", 2, 4000, true, {1, 3, 5}, {2, 3000}},
      {"a junior device's thief dates its answer before", 2, 1299, true, {1, 3, 5}, {2, 3000}},
      {"the first device's thief answers after its removal", 1, 4000, false, {1}, {3, 4000}},
      {"the first device's thief dates its answer before", 1, 1299, false, {1}, {3, 1299}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.story);
    const IdentityLog maker(kGenesisTime, {signer_element(1)});
    const document::SyncItem laptop_listed = maker.edit(800, 1, add_signer(3));
    std::vector<document::SyncItem> honest{laptop_listed, maker.edit(850, 3, add_signer(5))};
    if (c.stolen != 1) honest.push_back(maker.edit(900, 1, add_signer(c.stolen)));
    const document::SyncItem tablets = maker.edit(
        3000, 5, remove_signer(c.stolen), c.stolen == 1 ? removal_of(1, {&laptop_listed}) : removal_of(c.stolen));
    honest.push_back(tablets);
    const document::SyncItem thiefs = maker.edit(c.thiefs_time, c.stolen, remove_signer(3), removal_of(3));
    offer_with_thiefs_entry_first_and_last(kGenesisTime, honest, thiefs, [&](const IdentityLog& device) {
      expect_ends_with(device, c.listed, {c.removed});
      EXPECT_EQ(device.history().passed_over.contains(thiefs.hash), c.tablets_removal_stands);
      EXPECT_EQ(device.history().passed_over.contains(tablets.hash), !c.tablets_removal_stands);
    });
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::removed_first_device_removing_its_removers_enroller
