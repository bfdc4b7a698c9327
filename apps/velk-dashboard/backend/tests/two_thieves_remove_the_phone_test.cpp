// Two stolen devices, each removed by the phone in an entry of its own:
// neither thief's removal of the phone, dated before its own removal, may
// stand. Each of the phone's removals passes over only its own thief's
// entries, so tried one at a time neither stands while the other thief's
// removal of the phone does.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

std::set<std::string> current(const SignersFromLog& history) {
  std::set<std::string> out;
  for (const auto& [id, fate] : history.signers) {
    if (fate.current) out.insert(document::hex_encode(id));
  }
  return out;
}

std::set<std::string> hexes(const std::set<Bytes>& ids) {
  std::set<std::string> out;
  for (const Bytes& id : ids) out.insert(document::hex_encode(id));
  return out;
}

// The phone (01) adds the laptop (03) at 1000 and the tablet (02) at 2000,
// and removes the laptop at 4000 and the tablet at 4100, keeping nothing of
// either. The laptop's thief removes the phone dated 1500, the tablet's
// dated 3999 (or 2500). Every device that holds them all ends with the
// phone its one signer.
TEST(TwoThieves, EachRemovingThePhoneBeforeItsOwnRemovalLeavesThePhone) {
  for (const std::int64_t tablet_removes_phone_at : {3999, 2500}) {
    SCOPED_TRACE("the tablet's thief removes the phone at " + std::to_string(tablet_removes_phone_at));
    const IdentityLog maker(500, {signer_element(1)});
    const auto adds_laptop = maker.edit(1000, 1, add_signer(3));
    const auto adds_tablet = maker.edit(2000, 1, add_signer(2));
    const auto laptop_removes_phone = maker.edit(1500, 3, remove_signer(1), removal_of(1));
    const auto tablet_removes_phone = maker.edit(tablet_removes_phone_at, 2, remove_signer(1), removal_of(1));
    const auto removes_laptop = maker.edit(4000, 1, remove_signer(3), removal_of(3));
    const auto removes_tablet = maker.edit(4100, 1, remove_signer(2), removal_of(2));
    const std::vector<std::vector<const document::SyncItem*>> orders = {
        {&adds_laptop, &adds_tablet, &laptop_removes_phone, &tablet_removes_phone, &removes_laptop, &removes_tablet},
        {&adds_laptop, &adds_tablet, &removes_laptop, &removes_tablet, &laptop_removes_phone, &tablet_removes_phone},
    };
    for (std::size_t k = 0; k < orders.size(); ++k) {
      SCOPED_TRACE("order " + std::to_string(k));
      const IdentityLog device(500, {signer_element(1)});
      for (const auto* item : orders[k]) device.take(*item);
      const SignersFromLog history = device.history();
      EXPECT_EQ(current(history), signer_hexes({1}));
      EXPECT_EQ(hexes(device.listed()), signer_hexes({1}));
      EXPECT_TRUE(history.passed_over.contains(laptop_removes_phone.hash));
      EXPECT_TRUE(history.passed_over.contains(tablet_removes_phone.hash));
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
