// Every removal is tried with its own passing over: a signer added back may
// remove a thief that locked the signer list while it was away, though with
// the lock standing its addition would not count.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value removing(std::uint8_t removed) {
  return cbor::Value::array({cbor::Value::bytes(signer_id(removed))});
}

// The phone (01) adds the laptop (03) at 1000 and the tablet (02) at 1100,
// removes the tablet at 2000 and adds it back at 3000. The laptop's thief
// locks the signer list, dated 2500. The tablet removes the laptop at 4000,
// keeping nothing: that passes the lock over, so the tablet's addition
// counts, and the laptop goes.
TEST(SignerAddedBack, RemovesAThiefThatLockedTheSignerListMeanwhile) {
  const IdentityLog maker(500, {signer_element(1)});
  const auto adds_laptop = maker.edit(1000, 1, add_signer(3));
  const auto adds_tablet = maker.edit(1100, 1, add_signer(2));
  const auto removes_tablet =
      maker.edit(2000, 1, remove_signer(2), {{kRemovedSigners, removing(2)}, {kKeptEntries, cbor::Value::array({})}});
  const auto locks = maker.edit(2500, 3, write_rules_locking({"signers"}));
  const auto adds_tablet_back = maker.edit(3000, 1, add_signer(2));
  const auto removes_laptop =
      maker.edit(4000, 2, remove_signer(3), {{kRemovedSigners, removing(3)}, {kKeptEntries, cbor::Value::array({})}});
  const std::vector<std::vector<const document::SyncItem*>> orders = {
      {&adds_laptop, &adds_tablet, &removes_tablet, &locks, &adds_tablet_back, &removes_laptop},
      {&removes_laptop, &adds_tablet_back, &locks, &removes_tablet, &adds_tablet, &adds_laptop},
      {&adds_laptop, &adds_tablet, &removes_tablet, &adds_tablet_back, &removes_laptop, &locks},
  };
  for (std::size_t k = 0; k < orders.size(); ++k) {
    SCOPED_TRACE("order " + std::to_string(k));
    const IdentityLog device(500, {signer_element(1)});
    for (const auto* item : orders[k]) device.take(*item);
    EXPECT_EQ(device.listed(), signer_ids({1, 2}));
    const SignersFromLog history = device.history();
    EXPECT_TRUE(history.passed_over.contains(locks.hash));
    EXPECT_FALSE(history.passed_over.contains(removes_laptop.hash));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
