// A removal keeps only the removed signer's entries it names; one that names
// nothing (as an earlier Velk wrote them) keeps none, whatever its `prev`
// passes through. And whatever shortcut the store takes, a device's rows,
// remembered signers and lifts are those a plain replay of its log gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "identity_write_rules.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// The thief holding the laptop (03) withholds W ("03 adds 09", 3000) and
// shows Z (a retitle at 3500 whose prev is W). The phone's removal of the
// laptop, written without "removes" or "keep" (4000), follows Z. W is handed
// out afterwards, and 09 retitles Ann at 6000.
TEST(RemovalKeepsWhatItNames, ARemovalThatNamesNothingKeepsNothingItsPrevPassesThrough) {
  const IdentityLog maker(500, {signer_element(1)});
  const auto adds_laptop = maker.edit(1000, 1, add_signer(3));
  const auto withheld = maker.edit(3000, 3, add_signer(9), {{"prev", hash_of(adds_laptop)}});
  const auto shown = maker.edit(3500, 3, retitle("the laptop's"), {{"prev", hash_of(withheld)}});
  const auto removal = maker.edit(4000, 1, remove_signer(3), {{"prev", hash_of(shown)}});
  const auto by_09 = maker.edit(6000, 9, retitle("09's"));
  struct Order {
    const char* what;
    std::vector<const document::SyncItem*> items;
  };
  const std::vector<Order> orders = {
      {"W handed out after the removal", {&adds_laptop, &shown, &removal, &withheld, &by_09}},
      {"W first", {&adds_laptop, &withheld, &shown, &by_09, &removal}},
      {"09's retitle before W", {&adds_laptop, &shown, &removal, &by_09, &withheld}},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.what);
    const IdentityLog device(500, {signer_element(1)});
    for (const auto* item : order.items) device.take(*item);
    EXPECT_EQ(device.listed(), signer_ids({1}));
    EXPECT_EQ(device.name(), "Ann");
    const SignersFromLog history = device.history();
    EXPECT_FALSE(history.signers.contains(signer_id(9)));
    EXPECT_TRUE(history.passed_over.contains(withheld.hash));
    EXPECT_EQ(stored_signers(*device.store, device.root)->size(), history.signers.size());
  }
}

// An entry the history passes over may still change which removals stand.
// Ann's signers: 01, her desktop (02), her laptop (03) and her tablet (04).
// The tablet sets the signer list without the laptop at 2500, which the
// desktop's lock of the list (at 2000) refuses. Without that entry the
// laptop's removal of the desktop (3000) passes the lock over and stands;
// with it, that removal's own passing over lets the tablet's entry count and
// take the laptop off the list before its removal, which then does not
// stand. So the desktop is Ann's signer again, and what waited for Ann's
// document is fetched again.
TEST(RemovalKeepsWhatItNames, APassedOverEntryThatChangesTheSettlementLifts) {
  const IdentityLog log(500, {signer_element(1), signer_element(2), signer_element(3), signer_element(4)});
  const auto lock = log.edit(2000, 2, write_rules_locking({"signers"}));
  const auto laptop_removes_phone =
      log.edit(3000, 3, remove_signer(2),
               {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(2))})},
                {kKeptEntries, cbor::Value::array({})}});
  const auto tablet_sets_list =
      log.edit(2500, 4, signers_op("$set", cbor::Value::array({signer_element(1), signer_element(2), signer_element(4)})));
  log.take(lock);
  log.take(laptop_removes_phone);
  ASSERT_EQ(log.listed(), signer_ids({1, 3, 4}));
  const document::Hash waiting = document::sha256_digest(Bytes{0x42});
  ASSERT_TRUE(log.store->persistence
                  ->record_refused(document::Refusal{waiting, document::sha256_digest(Bytes{1}), log.root, {}, true, false})
                  .ok());

  log.take(tablet_sets_list);
  const SignersFromLog history = log.history();
  ASSERT_TRUE(history.passed_over.contains(tablet_sets_list.hash));
  EXPECT_TRUE(history.signers.at(signer_id(2)).current);
  EXPECT_EQ(log.listed(), signer_ids({1, 2, 3, 4}));
  const auto wanted = log.store->persistence->refetch_wanted();
  ASSERT_TRUE(wanted.ok());
  EXPECT_TRUE(std::any_of(wanted->entries.begin(), wanted->entries.end(),
                          [&](const auto& entry) { return entry.hash == waiting; }))
      << "what waited for Ann's document is not fetched again";
}

}  // namespace
}  // namespace velk::dashboard::testing
