// A laptop thief's removal of the phone, dated just before the tablet's
// honest removal of the laptop, keeping the entries that list the laptop
// but not those the tablet's listing rests on: the honest removal stands,
// and the thief's removal changes nothing, whichever arrives first.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

struct Probe {
  const char* name;
  std::vector<cbor::Value> genesis;
  std::vector<document::SyncItem> ann;  // Ann's own entries, in order
  std::vector<document::SyncItem> thief;
  std::set<Bytes> listed;  // what Ann's entries alone give
};

void expect_thief_changes_nothing(const Probe& p) {
  SCOPED_TRACE(p.name);
  {
    const IdentityLog alone(300, p.genesis);
    for (const auto& item : p.ann) alone.take(item);
    EXPECT_EQ(hex_ids(alone.listed()), hex_ids(p.listed)) << "Ann's entries alone";
  }
  for (const bool thief_first : {false, true}) {
    SCOPED_TRACE(thief_first ? "thief's entries first" : "thief's entries last");
    const IdentityLog device(300, p.genesis);
    if (thief_first) for (const auto& item : p.thief) device.offer(item);
    for (const auto& item : p.ann) device.take(item);
    if (!thief_first) for (const auto& item : p.thief) device.offer(item);
    EXPECT_EQ(hex_ids(device.listed()), hex_ids(p.listed));
    EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(p.listed));
    const SignersFromLog history = device.history();
    ASSERT_TRUE(history.signers.contains(signer_id(3)));
    EXPECT_FALSE(history.signers.at(signer_id(3)).current) << "the laptop's thief is still a signer";
    EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
    for (const auto& item : p.thief) EXPECT_TRUE(history.passed_over.contains(item.hash));
  }
}

// The phone adds the tablet (900) and the laptop (1000); the tablet, listed
// before the laptop, removes it at 4000 keeping nothing. The thief removes
// the phone at 3999, keeping only the phone's addition of the laptop.
TEST(ThiefRemovalBeforeAnHonestOne, KeepingOnlyItsOwnListingLeavesTheTabletItsRemoval) {
  const IdentityLog maker(300, {signer_element(1)});
  const auto adds_tablet = maker.edit(900, 1, add_signer(2));
  const auto adds_laptop = maker.edit(1000, 1, add_signer(3));
  const auto removes_laptop = maker.edit(4000, 2, remove_signer(3), removal_of(3));
  const auto t = maker.edit(3999, 3, remove_signer(1), removal_of(1, {&adds_laptop}));
  expect_thief_changes_nothing({"keeps only the laptop's listing", {signer_element(1)}, {adds_tablet, adds_laptop, removes_laptop}, {t},
                                signer_ids({1, 2})});
}

// The tablet removed and added back: the laptop is stolen
// at 2500, before the phone adds the tablet back (3000), and its thief keeps
// all it saw, as an honest device's removal would.
TEST(ThiefRemovalBeforeAnHonestOne, AThiefThatDidNotSeeTheTabletAddedBackKeepingAllItSaw) {
  const IdentityLog maker(300, {signer_element(1)});
  const auto a900 = maker.edit(900, 1, add_signer(2));
  const auto a1000 = maker.edit(1000, 1, add_signer(3));
  const auto r2000 = maker.edit(2000, 1, remove_signer(2), removal_of(2));
  const auto a3000 = maker.edit(3000, 1, add_signer(2));
  const auto h = maker.edit(4000, 2, remove_signer(3), removal_of(3));
  const auto a5000 = maker.edit(5000, 2, add_signer(4));
  const auto t = maker.edit(3999, 3, remove_signer(1), removal_of(1, {&a900, &a1000, &r2000}));
  expect_thief_changes_nothing(
      {"keeps all it saw before 2500", {signer_element(1)}, {a900, a1000, r2000, a3000, h, a5000}, {t}, signer_ids({1, 2, 4})});
}

// Ann made the identity on the phone and the tablet; the tablet added the
// laptop (1000); the phone removed the tablet (2000, keeping its addition
// of the laptop) and added it back (3000); the tablet removes the laptop
// (4000). The thief's removal of the phone keeps nothing, dated 3999.
TEST(ThiefRemovalBeforeAnHonestOne, KeepingNothingLeavesTheTabletAddedBackItsRemoval) {
  const std::vector<cbor::Value> genesis{signer_element(1), signer_element(2)};
  const IdentityLog maker(300, genesis);
  const auto adds_laptop = maker.edit(1000, 2, add_signer(3));
  const auto removes_tablet = maker.edit(2000, 1, remove_signer(2), removal_of(2, {&adds_laptop}));
  const auto adds_back = maker.edit(3000, 1, add_signer(2));
  const auto h = maker.edit(4000, 2, remove_signer(3), removal_of(3));
  const auto t = maker.edit(3999, 3, remove_signer(1), removal_of(1));
  expect_thief_changes_nothing(
      {"keeps nothing", genesis, {adds_laptop, removes_tablet, adds_back, h}, {t}, signer_ids({1, 2})});
}

}  // namespace
}  // namespace velk::dashboard::testing
