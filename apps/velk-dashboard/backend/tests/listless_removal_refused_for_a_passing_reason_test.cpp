// A removal written by an earlier Velk (no keep list) keeps nothing of the
// removed signer. Here the checks refuse Ann's removal of her laptop only
// for a while: a lock of the signer list by a key that a refused entry
// added. Once that key is out, nothing of the laptop's stands against the
// removal, and the tablet the laptop added goes with it. Every device must
// end so, whichever entry reached it first.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"

namespace velk::dashboard::testing {
namespace {

TEST(ListlessRemovalRefusedForAPassingReason, StandsInEveryOrder) {
  IdentityLog log(1000, {signer_element(1), signer_element(2), signer_element(3)});
  // The laptop adds a tablet while it is Ann's signer.
  const auto tablet_added = log.edit(1500, 3, add_signer(6));
  // The phone makes the name unchangeable.
  const auto name_locked = log.edit(2000, 1, write_rules_locking({"name"}), {{"prev", hash_of(tablet_added)}});
  // A device adds key 4 and renames Ann: the name lock refuses it.
  const auto key4_added = log.edit(
      2500, 2,
      cbor::Value::map({{cbor::Value::text("$push"), cbor::Value::map({{cbor::Value::text("signers"), signer_element(4)}})},
                        {cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text("name"), cbor::Value::text("X")}})}}),
      {{"prev", hash_of(name_locked)}});
  // Key 4, which only that refused entry added, locks the signer list.
  const auto signers_locked =
      log.edit(3000, 4, write_rules_locking({"name", "signers"}), {{"prev", hash_of(key4_added)}});
  // The phone removes the laptop, as an earlier Velk wrote it (no keep list).
  const auto laptop_removed = log.edit(4000, 1, remove_signer(3), {{"prev", hash_of(signers_locked)}});

  struct Order {
    const char* what;
    std::vector<const document::SyncItem*> items;
  };
  const std::vector<Order> orders = {
      {"in time order", {&tablet_added, &name_locked, &key4_added, &signers_locked, &laptop_removed}},
      {"key 4's addition before the name lock",
       {&tablet_added, &key4_added, &name_locked, &signers_locked, &laptop_removed}},
      {"newest first", {&laptop_removed, &signers_locked, &key4_added, &name_locked, &tablet_added}},
  };
  std::vector<std::set<Bytes>> listed;
  for (const Order& order : orders) {
    SCOPED_TRACE(order.what);
    IdentityLog device(1000, {signer_element(1), signer_element(2), signer_element(3)});
    ASSERT_EQ(device.root, log.root);
    for (int pass = 0; pass < 2; ++pass) {  // a peer offers again what was turned away
      for (const auto* item : order.items) {
        auto outcome = document::inject(*device.store, *item, device.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
    }
    EXPECT_EQ(device.listed(), signer_ids({1, 2})) << "who signs for Ann";
    EXPECT_EQ(read_signer_history(device.rendered, device.uid, device.store.get()).current,
              signer_hexes({1, 2}));
    listed.push_back(device.listed());
  }
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i], listed[0]) << orders[i].what << " ends apart from " << orders[0].what;
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
