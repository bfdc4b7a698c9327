// Removed devices' genuine signatures of entries the proof needs. A removed
// signer's signature of an entry dated before its removal is valid, so a
// copy carrying it joins the entry (one per signer) and the proof pushed to
// the core carries it too, though the core needs one signature of a current
// signer only. Devices that were added and removed again (old phones sold,
// a stolen laptop) can so push the proof of the identity's current devices
// past its 12 KiB bound: nothing is pushed, and a genuine device is no
// longer proven to other cores. Goal: no copy can stop a genuine device
// from being proven.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "ed25519_core.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing::signatures_of_copies {

using Kind = document::PulledEntryOutcome::Kind;

const Bytes kRelay(32, 0xc1);


// `item`, an edit of `log` at `time`, signed by `by` as a device's store has
// its core sign it (the claim the store checks against).
document::SyncItem signed_by(const IdentityLog& log, document::SyncItem item, std::int64_t time, const Keys& by) {
  const Bytes claim = document::signing_payload(document::Intent::edit(log.root, time)).value();
  Bytes sign(64);
  velk_sign_document(by.key, item.hash.bytes().data(), 32, claim.data(), claim.size(), sign.data());
  item.signatures = std::vector<document::Signature>{{log.uid, "ed25519", sign, by.id(), claim}};
  return item;
}

std::vector<Kind> take(const IdentityLog& log, const std::vector<document::SyncItem>& reply) {
  std::vector<Kind> kinds;
  for (const auto& o : document::inject_pulled_entries(*log.store, log.uid, reply, false, nullptr,
                                                       document::PulledFrom{kRelay, nullptr})) {
    kinds.push_back(o.kind);
  }
  return kinds;
}

TEST(RemovedSignersBloatProof, RemovedDevicesSignaturesOfOldEntriesStopNoProof) {
  const Keys phone(1);
  const IdentityLog log(1000, {phone.listing()});
  log.store->verifier = verifier_answered_by<Ed25519Core>(*log.store);
  const auto removal = [&](const Keys& device, std::int64_t time) {
    const cbor::Value pull =
        signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(device.id())}}));
    return signed_by(log,
                     log.edit(time, 1, pull,
                              {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(device.id())})},
                               {kKeptEntries, cbor::Value::array()}}),
                     time, phone);
  };
  // Two devices added first and removed last (an old phone, a stolen
  // laptop); between, the phone adds 14 devices that stay: the proof needs
  // those 14 additions, well within 16 entries and 12 KiB.
  const Keys old_phone(40), laptop(41);
  std::vector<Keys> current;
  for (std::uint8_t k = 0; k < 14; ++k) current.emplace_back(static_cast<std::uint8_t>(2 + k));
  std::vector<document::SyncItem> history{
      signed_by(log, log.edit(1500, 1, signers_op("$push", old_phone.listing())), 1500, phone),
      signed_by(log, log.edit(1600, 1, signers_op("$push", laptop.listing())), 1600, phone)};
  std::vector<document::SyncItem> additions;
  for (std::size_t k = 0; k < current.size(); ++k) {
    const auto time = static_cast<std::int64_t>(2000 + 10 * k);
    additions.push_back(signed_by(log, log.edit(time, 1, signers_op("$push", current[k].listing())), time, phone));
    history.push_back(additions.back());
  }
  history.push_back(removal(old_phone, 5000));
  history.push_back(removal(laptop, 5100));
  for (const auto& entry : history) ASSERT_EQ(take(log, {entry}), std::vector<Kind>{Kind::Applied});
  std::set<Bytes> listed{phone.id()};
  for (const Keys& device : current) listed.insert(device.id());
  ASSERT_EQ(hex_ids(log.listed()), hex_ids(listed));
  const Bytes before = pushed_proof(log);
  ASSERT_FALSE(before.empty()) << "no proof pushed before any copy";
  ASSERT_EQ(velk_prove_signer(log.uid.data(), current.back().key.public_key, before).verdict, velk_proof_verdict::proven);

  // Whoever holds the removed devices' keys signs the 14 additions (each
  // dated before both removals) and relays the copies.
  std::vector<document::SyncItem> copies;
  for (const Keys* removed : {&old_phone, &laptop}) {
    for (std::size_t k = 0; k < additions.size(); ++k) {
      copies.push_back(signed_by(log, additions[k], static_cast<std::int64_t>(2000 + 10 * k), *removed));
    }
  }
  const auto joined = take(log, copies);
  ASSERT_EQ(static_cast<std::size_t>(std::count(joined.begin(), joined.end(), Kind::Applied)), copies.size())
      << "each copy adds a signer's valid signature";

  EXPECT_EQ(hex_ids(log.listed()), hex_ids(listed));
  const Bytes proof = pushed_proof(log);
  ASSERT_FALSE(proof.empty()) << "no proof pushed (the one before was " << before.size()
                              << " bytes): the 14 devices are proven to no core that does not know them";
  EXPECT_EQ(velk_prove_signer(log.uid.data(), current.back().key.public_key, proof).verdict, velk_proof_verdict::proven);
}

}  // namespace velk::dashboard::testing::signatures_of_copies
