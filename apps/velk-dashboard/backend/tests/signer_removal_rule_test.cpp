// A removed device changes nothing of the identity, whatever it signs, dates
// or copies: a backdated leaving keeps none of its work, a copy of another
// device's entry it signs again changes no device's answer, and its removal
// of the device that removed it, dated before or after, leaves that device
// a signer. Every case is taken in every order of arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

using Notes = std::vector<std::pair<std::string, cbor::Value>>;

cbor::Value hashes_of(const std::vector<const document::SyncItem*>& items) {
  cbor::Array out;
  for (const auto* item : items) out.push_back(cbor::Value::bytes(Bytes(item->hash.bytes().begin(), item->hash.bytes().end())));
  return cbor::Value::array(std::move(out));
}

// The notes of a removal of `removed`, keeping `kept`.
Notes removal_notes(std::uint8_t removed, const std::vector<const document::SyncItem*>& kept) {
  return {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(removed))})}, {kKeptEntries, hashes_of(kept)}};
}

// `items` of Ann's identity (genesis signers 01 and 03, as `maker`'s) taken
// in every order; `check` runs after each order on its log.
template <typename Check>
void in_every_order(const IdentityLog& maker, const std::vector<document::SyncItem>& items, Check check) {
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), 0);
  do {
    std::string arrival;
    for (const std::size_t i : order) arrival += std::to_string(i);
    SCOPED_TRACE("arrival order " + arrival);
    IdentityLog log(1000, {signer_element(1), signer_element(3)});
    ASSERT_EQ(log.root, maker.root);
    for (const std::size_t i : order) log.take(items[i]);
    check(log);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The phone (01) removes the laptop (03) at 4000, keeping nothing. The
// laptop then dates two entries back: at 3000 it adds key 09; at 3500 it
// removes itself, keeping its 3000 entry (in the notes this Velk writes,
// or in a keep list alone, as an earlier one wrote). Its leaving keeps
// nothing: 09 is never Ann's signer.
TEST(SignerRemovalRule, ABackdatedLeavingKeepsNothingOfTheRemovedDevice) {
  for (const bool names_itself : {true, false}) {
    SCOPED_TRACE(names_itself ? "the leaving names what it removes" : "the leaving lists only what it keeps");
    const IdentityLog maker(1000, {signer_element(1), signer_element(3)});
    const auto adds_09 = maker.edit(3000, 3, add_signer(9));
    const auto leaves = names_itself ? maker.edit(3500, 3, remove_signer(3), removal_notes(3, {&adds_09}))
                                     : maker.edit(3500, 3, remove_signer(3), {{kKeptEntries, hashes_of({&adds_09})}});
    const auto removal = maker.edit(4000, 1, remove_signer(3), removal_notes(3, {}));
    in_every_order(maker, {adds_09, leaves, removal}, [&](const IdentityLog& log) {
      EXPECT_EQ(log.listed(), signer_ids({1}));
      const SignersFromLog history = log.history();
      EXPECT_EQ(history.passed_over, (std::set<document::Hash>{adds_09.hash, leaves.hash}));
      EXPECT_FALSE(history.signers.contains(signer_id(9)));
      EXPECT_FALSE(history.signers.at(signer_id(3)).current);
      EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
    });
  }
}

// Signers 01 and 02. 01 adds 03 at 2000, 03 removes 02 at 3000 keeping
// nothing, 01 adds 04 at 5000. The removed 02 signs a copy of "01 adds 03"
// or of "01 adds 04" and hands it to a device first. Whichever copy that
// device takes first, and in any order, once it holds both copies it ends
// with the document every other device has: 01, 03 and 04 its signers.
TEST(SignerRemovalRule, ACopyTheRemovedSignerSignedChangesNothing) {
  IdentityLog genuine(1000, {signer_element(1), signer_element(2)});
  const auto adds_03 = genuine.edit(2000, 1, add_signer(3));
  const auto removes_02 = genuine.edit(3000, 3, remove_signer(2), removal_notes(2, {}));
  const auto adds_04 = genuine.edit(5000, 1, add_signer(4));
  for (const auto* item : {&adds_03, &removes_02, &adds_04}) genuine.take(*item);
  const std::set<Bytes> signers{signer_id(1), signer_id(3), signer_id(4)};
  ASSERT_EQ(genuine.listed(), signers);
  const Bytes document = genuine.store->persistence->get_document(genuine.root).value()->doc.hashable_bytes().value();

  for (const auto* copied : {&adds_03, &adds_04}) {
    document::SyncItem copy = *copied;
    copy.signatures = std::vector<document::Signature>{{genuine.uid, "ed25519", Bytes(64, 2), signer_id(2), std::nullopt}};
    const std::vector<document::SyncItem> items{copy, adds_03, removes_02, adds_04};
    std::vector<std::size_t> order{1, 2, 3};
    do {
      SCOPED_TRACE(std::string(copied == &adds_03 ? "a copy of 01 adds 03" : "a copy of 01 adds 04") +
                   ", taken first, then " + std::to_string(order[0]) + std::to_string(order[1]) +
                   std::to_string(order[2]));
      IdentityLog log(1000, {signer_element(1), signer_element(2)});
      log.take(items[0]);
      for (const std::size_t i : order) {
        auto outcome = document::inject(*log.store, items[i], log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
      EXPECT_EQ(log.listed(), signers);
      EXPECT_EQ(log.store->persistence->get_document(log.root).value()->doc.hashable_bytes().value(), document);
      const SignersFromLog history = log.history();
      EXPECT_TRUE(history.passed_over.empty());
      EXPECT_FALSE(history.signers.at(signer_id(2)).current);
      EXPECT_EQ(history.signers.at(signer_id(2)).removed_at, 3000);
      // The entry holds both copies' signatures.
      const auto stored = log.store->persistence->get_log_entry(copied->hash).value();
      ASSERT_TRUE(stored && stored->signatures);
      EXPECT_EQ(stored->signatures->size(), 2u);
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The phone (01) adds the laptop (03) and later removes it at 4000. The
// laptop removes the phone, dated just before its own removal (3999) or a
// year after it, with or without the notes of a removal. However the
// entries arrive, the phone, a signer since the genesis, stays, and the
// laptop is removed: no time the laptop writes changes that.
TEST(SignerRemovalRule, TheDeviceListedLongerStaysWhateverTimeTheOtherWrites) {
  constexpr std::int64_t kYear = 365LL * 24 * 3600 * 1000;
  for (const std::int64_t at : {std::int64_t{3999}, 4000 + kYear}) {
    for (const bool with_notes : {true, false}) {
      SCOPED_TRACE(std::string("the laptop's removal of the phone at ") + std::to_string(at) +
                   (with_notes ? ", with notes" : ", without notes"));
      IdentityLog maker(1000, {signer_element(1)});
      const auto adds_03 = maker.edit(2000, 1, add_signer(3));
      const auto removal = maker.edit(4000, 1, remove_signer(3), removal_notes(3, {}));
      const auto answer = with_notes ? maker.edit(at, 3, remove_signer(1), removal_notes(1, {}))
                                     : maker.edit(at, 3, remove_signer(1));
      for (const bool answer_first : {true, false}) {
        IdentityLog log(1000, {signer_element(1)});
        log.take(adds_03);
        log.take(answer_first ? answer : removal);
        log.take(answer_first ? removal : answer);
        EXPECT_EQ(log.listed(), signer_ids({1}));
        const SignersFromLog history = log.history();
        EXPECT_TRUE(history.signers.at(signer_id(1)).current);
        EXPECT_FALSE(history.signers.at(signer_id(3)).current);
        EXPECT_EQ(history.signers.at(signer_id(3)).removed_at, 4000);
        EXPECT_TRUE(history.passed_over.contains(answer.hash));
      }
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
