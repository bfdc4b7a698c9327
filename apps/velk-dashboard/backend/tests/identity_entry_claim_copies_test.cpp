// Copies of a genuine signature under other claims. A signer's signature of
// an entry is checked against the claim the store computes for the entry,
// not the one the copy carries, so anyone relaying Ann's identity document
// can re-serve the phone's genuine signature of "adds the tablet" with any
// bytes as its claim, and it still verifies. The entry keeps one signature
// per signer, with the claim it was checked against: such copies store
// nothing, lift no wait and leave the proof the core is given within its
// bounds, so a device added afterwards is still proven to other cores. A
// genuine second signer's signature still joins, charged to the peer that
// sent it. Signatures are real Ed25519, checked as on a device: the store
// asks the backend's verify responder, which has the core check the key
// the identity's history lists.
#include <gtest/gtest.h>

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

namespace velk::dashboard::testing::claim_copies {

using Kind = document::PulledEntryOutcome::Kind;

// A contact that relays Ann's identity document.
const Bytes kRelay(32, 0xc0);


// The claim a device's store has its core sign for an edit of `log` at `time`.
Bytes edit_claim(const IdentityLog& log, std::int64_t time) {
  return document::signing_payload(document::Intent::edit(log.root, time)).value();
}

// `item`, an edit of `log` at `time`, signed by `by` as a device signs it.
document::Signature signature_by(const IdentityLog& log, const document::SyncItem& item, std::int64_t time,
                                 const Keys& by) {
  const Bytes claim = edit_claim(log, time);
  Bytes sign(64);
  velk_sign_document(by.key, item.hash.bytes().data(), 32, claim.data(), claim.size(), sign.data());
  return document::Signature{log.uid, "ed25519", sign, by.id(), claim};
}

document::SyncItem signed_by(const IdentityLog& log, std::int64_t time, const Keys& by, cbor::Value update) {
  document::SyncItem item = log.edit(time, 1, std::move(update));
  item.signatures = std::vector<document::Signature>{signature_by(log, item, time, by)};
  return item;
}

// `item` with its signatures' claims replaced by `claim`.
document::SyncItem under_claim(document::SyncItem item, const Bytes& claim) {
  for (auto& s : *item.signatures) s.claim = claim;
  return item;
}

// `count` copies of `item` under claims of `size` bytes, each other.
std::vector<document::SyncItem> copies_of(const document::SyncItem& item, std::size_t count, std::size_t size) {
  std::vector<document::SyncItem> out;
  for (std::size_t n = 0; n < count; ++n) {
    Bytes claim(size, 0x5a);
    claim[0] = static_cast<std::uint8_t>(n);
    claim[1] = static_cast<std::uint8_t>(n >> 8);
    out.push_back(under_claim(item, claim));
  }
  return out;
}

// Ann's identity, listing the phone, on a device that checks signatures as
// a device does; entries come from the relay, one reply each unless given
// together.
struct Device {
  Device() { log.store->verifier = verifier_answered_by<Ed25519Core>(*log.store); }

  std::vector<Kind> take(const std::vector<document::SyncItem>& reply) const {
    std::vector<Kind> kinds;
    for (const auto& o : document::inject_pulled_entries(*log.store, log.uid, reply, false, nullptr,
                                                         document::PulledFrom{kRelay, nullptr})) {
      kinds.push_back(o.kind);
    }
    return kinds;
  }

  document::LogEntry stored(const document::Hash& entry) const {
    auto found = log.store->persistence->get_log_entry(entry);
    EXPECT_TRUE(found.ok() && found.value());
    return found.ok() && found.value() ? *found.value() : document::LogEntry{};
  }

  // The proof the backend pushes to the core; empty when it pushes none.
  Bytes pushed_proof() const { return testing::pushed_proof(log); }

  Keys phone{1}, tablet{2}, laptop{3};
  IdentityLog log{1000, {phone.listing()}};
};

TEST(IdentityEntryClaimCopies, CopiesUnderOtherClaimsStoreNothingAndEveryProofHolds) {
  struct Case {
    const char* what;
    std::size_t copies;
    std::size_t claim_size;
    bool copies_first;  // the relay serves its copies before the genuine entry arrives
  };
  const std::vector<Case> cases = {
      {"one copy with a 12 KiB claim, after the entry", 1, 12 * 1024, false},
      {"80 copies with 16-byte claims, after the entry", 80, 16, false},
      {"one copy with a 12 KiB claim, before the entry", 1, 12 * 1024, true},
      {"80 copies with 16-byte claims, before the entry", 80, 16, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Device device;
    const auto adds_tablet = signed_by(device.log, 2000, device.phone, signers_op("$push", device.tablet.listing()));
    const auto copies = copies_of(adds_tablet, c.copies, c.claim_size);
    if (!c.copies_first) {
      EXPECT_EQ(device.take({adds_tablet}), std::vector<Kind>{Kind::Applied});
    }
    for (const auto& copy : copies) device.take({copy});
    if (c.copies_first) device.take({adds_tablet});
    EXPECT_EQ(device.take({signed_by(device.log, 3000, device.phone, signers_op("$push", device.laptop.listing()))}),
              std::vector<Kind>{Kind::Applied});

    EXPECT_EQ(device.stored(adds_tablet.hash).signatures, adds_tablet.signatures)
        << "not one signature of the phone, with the claim checked";
    EXPECT_EQ(device.log.listed(), (std::set<Bytes>{device.phone.id(), device.tablet.id(), device.laptop.id()}));

    const Bytes proof = device.pushed_proof();
    EXPECT_FALSE(proof.empty()) << "no proof pushed to the core";
    if (proof.empty()) continue;
    for (const Keys* keys : {&device.phone, &device.tablet, &device.laptop}) {
      const auto verdict = velk_prove_signer(device.log.uid.data(), keys->key.public_key, proof).verdict;
      EXPECT_EQ(verdict, velk_proof_verdict::proven)
          << "key " << int(keys->key.public_key[0]) << ": " << velk_proof_refusal(verdict);
    }
  }
}

// Several copies in one reply, each under another claim and one carrying
// the phone's signature twice: still one signature.
TEST(IdentityEntryClaimCopies, CopiesInOneReplyStoreOneSignature) {
  const Device device;
  const auto adds_tablet = signed_by(device.log, 2000, device.phone, signers_op("$push", device.tablet.listing()));
  std::vector<document::SyncItem> reply = copies_of(adds_tablet, 5, 16);
  reply.front().signatures->push_back(under_claim(adds_tablet, Bytes(40, 1)).signatures->front());
  reply.push_back(adds_tablet);
  device.take(reply);
  const auto stored = device.stored(adds_tablet.hash);
  ASSERT_TRUE(stored.signatures);
  EXPECT_EQ(*stored.signatures, *adds_tablet.signatures);
}

// A wait on Ann's identity document: an entry signed by a key no entry
// lists yet. A copy under another claim changes nothing: it is already
// known, lifts the wait of no peer and leaves the stored entry as it was
// (no new receipt time, which would serve it again). A genuine second
// signer's signature joins and, the entry counting, lifts it.
TEST(IdentityEntryClaimCopies, ACopyUnderAnotherClaimLiftsNoWait) {
  const Device device;
  const Keys stranger(9);
  const auto adds_tablet = signed_by(device.log, 2000, device.phone, signers_op("$push", device.tablet.listing()));
  EXPECT_EQ(device.take({adds_tablet}), std::vector<Kind>{Kind::Applied});
  const auto waiting = signed_by(device.log, 2500, stranger, retitle("by a key not listed"));
  EXPECT_EQ(device.take({waiting}), std::vector<Kind>{Kind::UnknownSigner});
  const auto before = device.stored(adds_tablet.hash);

  for (const std::size_t size : {std::size_t{16}, std::size_t{12 * 1024}}) {
    EXPECT_EQ(device.take(copies_of(adds_tablet, 1, size)), std::vector<Kind>{Kind::AlreadyKnown});
  }
  const auto wanted = device.log.store->persistence->refetch_wanted();
  ASSERT_TRUE(wanted.ok());
  EXPECT_TRUE(wanted->entries.empty() && wanted->overflowed.empty()) << "a copy that changes nothing lifted a wait";
  const auto after = device.stored(adds_tablet.hash);
  EXPECT_EQ(after.received_at, before.received_at);
  EXPECT_EQ(after.signatures, before.signatures);

  document::SyncItem by_tablet = adds_tablet;
  by_tablet.signatures = std::vector<document::Signature>{signature_by(device.log, adds_tablet, 2000, device.tablet)};
  EXPECT_EQ(device.take({by_tablet}), std::vector<Kind>{Kind::Applied});
  const auto lifted = device.log.store->persistence->refetch_wanted();
  ASSERT_TRUE(lifted.ok());
  ASSERT_EQ(lifted->entries.size(), 1u);
  EXPECT_EQ(lifted->entries.front().hash, waiting.hash);
}

// A genuine second signer's signature of a known entry is a change: it
// joins, and counts against the peer that sent it like any entry, charged
// what it grows the files and refused while the peer is at its bound.
TEST(IdentityEntryClaimCopies, ASecondSignersSignatureJoinsChargedToItsPeer) {
  for (const bool at_bound : {false, true}) {
    SCOPED_TRACE(at_bound ? "the relay at its bound" : "the relay below its bound");
    const Device device;
    auto& db = *device.log.store->persistence;
    const auto adds_laptop = signed_by(device.log, 2000, device.phone, signers_op("$push", device.laptop.listing()));
    EXPECT_EQ(device.take({signed_by(device.log, 1500, device.phone, signers_op("$push", device.tablet.listing())),
                           adds_laptop}),
              (std::vector<Kind>{Kind::Applied, Kind::Applied}));
    document::SyncItem by_tablet = adds_laptop;
    by_tablet.signatures = std::vector<document::Signature>{signature_by(device.log, adds_laptop, 2000, device.tablet)};

    if (at_bound) device.log.store->contact_bound.bytes = db.contact_usage(kRelay).value().bytes;
    const std::uint64_t charged = db.contact_usage(kRelay).value().bytes;
    const std::uint64_t in_use = db.bytes_in_use().value() + device.log.store->render_handler->bytes_in_use();
    ::testing::internal::CaptureStderr();
    const auto kinds = device.take({by_tablet});
    (void)::testing::internal::GetCapturedStderr();
    const auto stored = device.stored(adds_laptop.hash);
    ASSERT_TRUE(stored.signatures);
    if (at_bound) {
      EXPECT_EQ(kinds, std::vector<Kind>{Kind::OverBound});
      EXPECT_EQ(stored.signatures->size(), 1u) << "joined past its peer's bound";
    } else {
      EXPECT_EQ(kinds, std::vector<Kind>{Kind::Applied});
      EXPECT_EQ(*stored.signatures,
                (std::vector<document::Signature>{adds_laptop.signatures->front(), by_tablet.signatures->front()}));
      const std::uint64_t grown =
          db.bytes_in_use().value() + device.log.store->render_handler->bytes_in_use() - in_use;
      EXPECT_GE(db.contact_usage(kRelay).value().bytes - charged, grown) << "grown and not charged";
    }
  }
}

// A log an earlier version stored holds every variant it was offered, a
// relayed one first: the proof carries one signature per signer, the one
// with the claim the store checks, and still proves the signers.
TEST(IdentityEntryClaimCopies, ALogHoldingVariantsStillProves) {
  Device device;
  const auto adds_tablet = signed_by(device.log, 2000, device.phone, signers_op("$push", device.tablet.listing()));
  EXPECT_EQ(device.take({adds_tablet}), std::vector<Kind>{Kind::Applied});
  std::vector<document::Signature> variants;
  for (const auto& copy : copies_of(adds_tablet, 80, 16)) variants.push_back(copy.signatures->front());
  variants.push_back(adds_tablet.signatures->front());
  ASSERT_TRUE(device.log.store->persistence->replace_log_signatures(adds_tablet.hash, variants).ok());
  device.log.reopen();
  device.log.store->verifier = verifier_answered_by<Ed25519Core>(*device.log.store);
  EXPECT_EQ(device.take({signed_by(device.log, 3000, device.phone, signers_op("$push", device.laptop.listing()))}),
            std::vector<Kind>{Kind::Applied});

  const Bytes proof = device.pushed_proof();
  ASSERT_FALSE(proof.empty()) << "no proof pushed to the core";
  for (const Keys* keys : {&device.phone, &device.tablet, &device.laptop}) {
    const auto verdict = velk_prove_signer(device.log.uid.data(), keys->key.public_key, proof).verdict;
    EXPECT_EQ(verdict, velk_proof_verdict::proven)
        << "key " << int(keys->key.public_key[0]) << ": " << velk_proof_refusal(verdict);
  }
}

}  // namespace velk::dashboard::testing::claim_copies
