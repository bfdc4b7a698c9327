// An entry stands by its valid signatures: one more signature this device
// cannot check (its signer never listed here) or that fails never stops it,
// and a copy a device serves is one every device holding the history takes.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "identity_log_fixture.h"
#include "keyed_signatures.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value removal_notes(const std::vector<const document::SyncItem*>& kept) {
  cbor::Array hashes;
  for (const auto* item : kept) hashes.push_back(hash_of(*item));
  return cbor::Value::array(std::move(hashes));
}

// Ann's signers: her phone (01), her tablet (02) and her laptop (03). The
// laptop adds 04 at 2000 and 09 at 3000. The phone removes the laptop at
// 4000 keeping "adds 04"; the tablet removes it at 4100 keeping nothing.
struct Ann {
  IdentityLog t1{500, {signer_element(1), signer_element(2), signer_element(3)}};
  IdentityLog bob{500, {signer_element(1), signer_element(2), signer_element(3)}};
  document::SyncItem adds_04 = signed_by(t1.edit(2000, 3, add_signer(4)), t1.uid, 3);
  document::SyncItem adds_09 = signed_by(t1.edit(3000, 3, add_signer(9)), t1.uid, 3);
  document::SyncItem phone_removes = signed_by(
      t1.edit(4000, 1, remove_signer(3),
              {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(3))})},
               {kKeptEntries, removal_notes({&adds_04})}}),
      t1.uid, 1);
  document::SyncItem tablet_removes = signed_by(
      t1.edit(4100, 2, remove_signer(3),
              {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(3))})},
               {kKeptEntries, cbor::Value::array({})}}),
      t1.uid, 2);

  Ann() {
    check_signatures(t1);
    check_signatures(bob);
  }
};

std::vector<document::PulledEntryOutcome> take_reply(const IdentityLog& log, const std::vector<document::SyncItem>& reply) {
  return document::inject_pulled_entries(*log.store, log.uid, reply, false, nullptr, document::PulledFrom{Bytes(32, 0x7e), {}});
}

// Offers again, one reply each, what `log` wants fetched again.
void fetch_again(const IdentityLog& log, const std::vector<document::SyncItem>& offered) {
  for (int round = 0; round < 4; ++round) {
    const auto wanted = log.store->persistence->refetch_wanted();
    ASSERT_TRUE(wanted.ok());
    if (wanted->entries.empty()) return;
    ASSERT_TRUE(log.store->persistence->forget_refetch(wanted->through).ok());
    for (const auto& item : offered) {
      if (std::any_of(wanted->entries.begin(), wanted->entries.end(),
                      [&](const auto& entry) { return entry.hash == item.hash; })) {
        take_reply(log, {item});
      }
    }
  }
  FAIL() << "still fetching again";
}

std::size_t signatures_of(const IdentityLog& log, const document::Hash& entry) {
  const auto stored = log.store->persistence->get_log_entry(entry).value();
  return stored && stored->signatures ? stored->signatures->size() : 0;
}

// 09 (listed on T1, where the laptop's addition of it came before any
// removal) signs a copy of the phone's removal; T1 joins it to the phone's
// copy and serves both signatures. Bob's device never listed 09: it takes
// the removal by the phone's signature and ends as T1 does.
TEST(CopyWithAnUncheckableSignature, IsTakenByItsValidSignature) {
  Ann ann;
  document::SyncItem by_09 = ann.phone_removes;
  by_09.signatures = std::vector<document::Signature>{signature_by(ann.t1.uid, by_09, signer_id(9), signer_key(9))};
  for (const auto& item : {ann.adds_04, ann.adds_09, by_09, ann.phone_removes, ann.tablet_removes}) take_reply(ann.t1, {item});
  ASSERT_EQ(signatures_of(ann.t1, ann.phone_removes.hash), 2u);
  ASSERT_EQ(ann.t1.listed(), signer_ids({1, 2, 4}));
  const auto served = ann.t1.store->persistence->get_log_entry(ann.phone_removes.hash).value();
  document::SyncItem as_served = ann.phone_removes;
  as_served.signatures = served->signatures;

  const std::vector<document::SyncItem> bob_holds = {ann.tablet_removes, ann.adds_04, ann.adds_09};
  for (const auto& item : bob_holds) take_reply(ann.bob, {item});
  const auto outcomes = take_reply(ann.bob, {as_served});
  EXPECT_EQ(outcomes.at(0).kind, document::PulledEntryOutcome::Kind::Applied);
  fetch_again(ann.bob, {as_served});
  EXPECT_EQ(ann.bob.listed(), signer_ids({1, 2, 4}));
  EXPECT_EQ(ann.bob.listed(), ann.t1.listed());
}

// A copy carrying the phone's signature beside one that fails (made with
// another key) is taken by the phone's; the failed one is not kept. A copy
// carrying only a signature of a signer not listed here waits for Ann's
// document as before, and joins once 09 is listed.
TEST(CopyWithAnUncheckableSignature, KeepsOnlyValidSignaturesAndWaitsForTheOthersSigner) {
  Ann ann;
  document::SyncItem forged_too = ann.phone_removes;
  forged_too.signatures->push_back(signature_by(ann.bob.uid, forged_too, signer_id(2), signer_key(0xee)));
  for (const auto& item : {ann.adds_04, forged_too}) take_reply(ann.bob, {item});
  EXPECT_EQ(signatures_of(ann.bob, ann.phone_removes.hash), 1u);

  // 09 signs a retitle the phone signed too; 09 is listed later by the
  // phone: its signature then joins.
  document::SyncItem retitle_by_both = signed_by(ann.bob.edit(6000, 1, retitle("Ann B.")), ann.bob.uid, 1);
  retitle_by_both.signatures->push_back(signature_by(ann.bob.uid, retitle_by_both, signer_id(9), signer_key(9)));
  EXPECT_EQ(take_reply(ann.bob, {retitle_by_both}).at(0).kind, document::PulledEntryOutcome::Kind::Applied);
  EXPECT_EQ(ann.bob.name(), "Ann B.");
  EXPECT_EQ(signatures_of(ann.bob, retitle_by_both.hash), 1u);
  take_reply(ann.bob, {signed_by(ann.bob.edit(7000, 1, add_signer(9)), ann.bob.uid, 1)});
  fetch_again(ann.bob, {retitle_by_both});
  EXPECT_EQ(signatures_of(ann.bob, retitle_by_both.hash), 2u) << "09's signature, valid once 09 is listed, is lost";
}

}  // namespace
}  // namespace velk::dashboard::testing
