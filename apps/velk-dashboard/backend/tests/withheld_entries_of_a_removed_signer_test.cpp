// A thief's entries that its removal passes over change nothing, even when
// the thief hands them out only after the removal: not who is listed, not
// when a signer was removed, and not which removals are settled first. Here
// they would, through a removal settled before the one that passes them
// over (the phone's, of a device the thief's other entry takes the phone's
// standing from).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

// The phone (01) lists the laptop (03) and the tablet (02), and in `before`
// removes (and may add back) some device at 2000 and later. The laptop's
// thief removes the phone dated 1500, keeping nothing (A); the tablet saw A
// and removes the laptop at 4000, keeping A as its log gave it, then adds
// 04 at 5000. Afterwards the thief hands out X (03 adds 09, 1400), B (03
// takes itself off, 1499) and maybe 09's removal of the tablet (3500).
void expect_ends_as_the_tablet(const char* name, std::vector<document::SyncItem> before, const std::set<Bytes>& listed) {
  SCOPED_TRACE(name);
  const IdentityLog maker(300, {signer_element(1)});
  const auto a = maker.edit(1500, 3, remove_signer(1), removal_of(1));
  const auto removes_laptop = maker.edit(4000, 2, remove_signer(3), removal_of(3, {&a}));
  const auto adds_04 = maker.edit(5000, 2, add_signer(4));
  const auto x = maker.edit(1400, 3, add_signer(9));
  const auto b = maker.edit(1499, 3, remove_signer(3), removal_of(3));
  const auto nine_removes_tablet = maker.edit(3500, 9, remove_signer(2), removal_of(2));

  std::vector<const document::SyncItem*> seen;  // what the tablet's device holds
  for (const auto& item : before) seen.push_back(&item);
  seen.insert(seen.end(), {&a, &removes_laptop, &adds_04});
  struct Device {
    const char* name;
    std::vector<const document::SyncItem*> withheld;  // handed out after the rest
    bool reversed;
  };
  const std::vector<Device> devices = {
      {"the tablet's own", {}, false},
      {"given X and B", {&x, &b}, false},
      {"given B and X", {&b, &x}, false},
      {"given X, B and 09's removal of the tablet", {&x, &b, &nine_removes_tablet}, false},
      {"given all, newest first", {&nine_removes_tablet, &b, &x}, true},
  };
  for (const Device& d : devices) {
    SCOPED_TRACE(d.name);
    const IdentityLog device(300, {signer_element(1)});
    std::vector<const document::SyncItem*> order = seen;
    order.insert(order.end(), d.withheld.begin(), d.withheld.end());
    if (d.reversed) std::reverse(order.begin(), order.end());
    for (const auto* item : order) device.take(*item);

    EXPECT_EQ(hex_ids(device.listed()), hex_ids(listed));
    const SignersFromLog history = device.history();
    EXPECT_EQ(hex_ids(current_signers(device)), hex_ids(listed));
    ASSERT_TRUE(history.signers.contains(signer_id(1)));
    EXPECT_EQ(history.signers.at(signer_id(1)).removed_at, 1500);
    ASSERT_TRUE(history.signers.contains(signer_id(3)));
    EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
    EXPECT_FALSE(history.signers.contains(signer_id(9)) && history.signers.at(signer_id(9)).current);
    for (const auto* withheld : d.withheld) EXPECT_TRUE(history.passed_over.contains(withheld->hash));
    EXPECT_FALSE(history.passed_over.contains(a.hash));
    EXPECT_FALSE(history.passed_over.contains(removes_laptop.hash));
    EXPECT_FALSE(history.passed_over.contains(adds_04.hash));
  }
}

// The phone adds the tablet (900) and the laptop (1000), removes the tablet
// (2000) and adds it back (3000). A takes the phone's standing from 1500,
// so neither counts: the tablet stays listed from 900.
TEST(WithheldEntriesOfARemovedSigner, ChangeNothingWhereTheRemoverWasAddedBack) {
  const IdentityLog maker(300, {signer_element(1)});
  expect_ends_as_the_tablet("added back",
                            {maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)),
                             maker.edit(2000, 1, remove_signer(2), removal_of(2)), maker.edit(3000, 1, add_signer(2))},
                            signer_ids({2, 4}));
}

// The phone lists an old device (05) at 500, the laptop at 1000 and the
// tablet at 1200, and removes the old device at 2000: after A, which does
// not count, so the old device stays.
TEST(WithheldEntriesOfARemovedSigner, ChangeNothingWhenAnyLaterRemovalOfThePhoneIsSettled) {
  const IdentityLog maker(300, {signer_element(1)});
  expect_ends_as_the_tablet("old device removed",
                            {maker.edit(500, 1, add_signer(5)), maker.edit(1000, 1, add_signer(3)),
                             maker.edit(1200, 1, add_signer(2)), maker.edit(2000, 1, remove_signer(5), removal_of(5))},
                            signer_ids({2, 4, 5}));
}

}  // namespace
}  // namespace velk::dashboard::testing
