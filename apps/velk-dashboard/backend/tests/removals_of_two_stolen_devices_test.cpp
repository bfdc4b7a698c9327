// Two devices are stolen (the laptop 03 and an old tablet 05). The tablet
// 02 removes the laptop (4000) and the desktop 04 removes the old tablet
// (4100), each knowing nothing of the thief's work. The thief had
// withheld, from each stolen device, a removal of the device that would
// remove the other one: 05 removes 02 (3500), 03 removes 04 (3600). Each
// honest removal passes over what its own thief wrote, so every device,
// whatever it holds of the withheld removals and in whatever order, ends
// with 02 and 04 listed and both stolen devices removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::two_stolen_devices {
namespace {

constexpr std::int64_t kGenesisTime = 100;

struct Withheld {
  const char* name;
  std::vector<document::SyncItem> items;
};

TEST(RemovalsOfTwoStolenDevices, EachHonestRemovalStandsWhateverTheThiefWithheld) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(900, 1, add_signer(2)),  maker.edit(950, 1, add_signer(4)),
      maker.edit(1000, 1, add_signer(3)), maker.edit(1050, 1, add_signer(5)),
      maker.edit(4000, 2, remove_signer(3), removal_of(3)),
      maker.edit(4100, 4, remove_signer(5), removal_of(5))};
  const auto removes_02 = maker.edit(3500, 5, remove_signer(2), removal_of(2));
  const auto removes_04 = maker.edit(3600, 3, remove_signer(4), removal_of(4));
  const std::vector<Withheld> cases{
      {"nothing", {}},
      {"05 removes 02", {removes_02}},
      {"03 removes 04", {removes_04}},
      {"both", {removes_02, removes_04}},
  };
  for (const Withheld& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool withheld_first : {false, true}) {
      SCOPED_TRACE(withheld_first ? "withheld first" : "withheld last");
      const IdentityLog device(kGenesisTime, {signer_element(1)});
      if (withheld_first) for (const auto& item : c.items) device.offer(item);
      for (const auto& item : honest) device.offer(item);
      if (!withheld_first) for (const auto& item : c.items) device.offer(item);
      EXPECT_EQ(hex_ids(device.listed()), hex_ids(signer_ids({1, 2, 4})));
      EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids({1, 2, 4})));
      const SignersFromLog history = device.history();
      ASSERT_TRUE(history.signers.contains(signer_id(3)));
      ASSERT_TRUE(history.signers.contains(signer_id(5)));
      EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
      EXPECT_EQ(history.signers.at(signer_id(5)).removed_at, 4100);
      for (const auto& item : c.items) EXPECT_TRUE(history.passed_over.contains(item.hash));
    }
  }
}

// The same devices, the removals the other way round: 04 removes the old
// tablet (4000), then 02 the laptop (4100). The laptop's thief removes 04
// after that (4050), passing over its removal of 05; the old tablet's thief
// removes 02 after its own removal (4080). 02's removal, ranked first,
// passes over the laptop's removal of 04: tried beside it, that one would
// hold the old tablet listed to take 02 off, and 02's removal would never
// stand.
TEST(RemovalsOfTwoStolenDevices, ARemovalOfTheRemoverDatedAfterItsRemovalChangesNothing) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(900, 1, add_signer(2)),  maker.edit(950, 1, add_signer(4)),
      maker.edit(1000, 1, add_signer(3)), maker.edit(1050, 1, add_signer(5)),
      maker.edit(4000, 4, remove_signer(5), removal_of(5)),
      maker.edit(4100, 2, remove_signer(3), removal_of(3))};
  const auto removes_04 = maker.edit(4050, 3, remove_signer(4), removal_of(4));
  const auto removes_02 = maker.edit(4080, 5, remove_signer(2), removal_of(2));
  const std::vector<Withheld> cases{
      {"03 removes 04", {removes_04}},
      {"05 removes 02", {removes_02}},
      {"both", {removes_04, removes_02}},
  };
  for (const Withheld& c : cases) {
    SCOPED_TRACE(c.name);
    offer_with_thiefs_entries_first_and_last(kGenesisTime, honest, c.items, [&](const IdentityLog& device) {
      expect_ends_with(device, {1, 2, 4}, {{5, 4000}, {3, 4100}});
      for (const auto& item : c.items) EXPECT_TRUE(device.history().passed_over.contains(item.hash));
    });
  }
}

// Three stolen devices in a cycle, each removed by a device of its own:
// 02 removes 03, 04 removes 05, 06 removes 07; the thief withheld
// 05 removes 02, 07 removes 04, 03 removes 06.
TEST(RemovalsOfTwoStolenDevices, ThreeInACycleEndAsTwoDo) {
  const IdentityLog maker(kGenesisTime, {signer_element(1)});
  const std::vector<document::SyncItem> honest{
      maker.edit(900, 1, add_signer(2)),  maker.edit(910, 1, add_signer(4)),  maker.edit(920, 1, add_signer(6)),
      maker.edit(1000, 1, add_signer(3)), maker.edit(1010, 1, add_signer(5)), maker.edit(1020, 1, add_signer(7)),
      maker.edit(4000, 2, remove_signer(3), removal_of(3)), maker.edit(4100, 4, remove_signer(5), removal_of(5)),
      maker.edit(4200, 6, remove_signer(7), removal_of(7))};
  const std::vector<document::SyncItem> withheld{maker.edit(3500, 5, remove_signer(2), removal_of(2)),
                                                 maker.edit(3600, 7, remove_signer(4), removal_of(4)),
                                                 maker.edit(3700, 3, remove_signer(6), removal_of(6))};
  const IdentityLog device(kGenesisTime, {signer_element(1)});
  for (const auto& item : honest) device.offer(item);
  for (const auto& item : withheld) device.offer(item);
  EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(signer_ids({1, 2, 4, 6})));
  const SignersFromLog history = device.history();
  for (const auto& [removed, at] : std::vector<std::pair<std::uint8_t, std::int64_t>>{{3, 4000}, {5, 4100}, {7, 4200}}) {
    ASSERT_TRUE(history.signers.contains(signer_id(removed)));
    EXPECT_EQ(history.signers.at(signer_id(removed)).removed_at, at) << int(removed);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::two_stolen_devices
