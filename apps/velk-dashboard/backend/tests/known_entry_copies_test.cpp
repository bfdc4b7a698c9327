// Copies of a known identity entry pulled from a relay, as the sync engine
// pulls a reply (its signatures checked ahead, then injected). A copy that
// adds no signer's signature is already known and not checked: each check
// is a round trip to the core, and a relay can send thousands. A copy that
// adds a signer is checked ahead and joins, whatever the store remembers:
// after a restart, and after a write of the entry or of its signatures was
// rolled back.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing::known_entry_copies {

using Kind = document::PulledEntryOutcome::Kind;

const Bytes kRelay(32, 0xc1);

// Counts the signatures it is asked to check; each is a round trip to the
// core on a device. Every signature is valid here.
class CountingVerifier final : public document::SignatureVerifier {
 public:
  document::VerifyOutcome verify(std::span<const std::uint8_t>, const document::Hash&, const document::Signature&,
                                 std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
    ++calls;
    return document::VerifyOutcome::Valid;
  }
  std::size_t calls = 0;
};

// `entry` again `n` times, its signatures under claims of their own.
std::vector<document::SyncItem> under_other_claims(const document::SyncItem& entry, std::uint8_t n) {
  std::vector<document::SyncItem> copies;
  for (std::uint8_t k = 0; k < n; ++k) {
    document::SyncItem copy = entry;
    for (auto& s : *copy.signatures) s.claim = Bytes(16, k);
    copies.push_back(std::move(copy));
  }
  return copies;
}

// `entry` with the signatures of both.
document::SyncItem with_both(const document::SyncItem& entry, const document::SyncItem& other) {
  document::SyncItem both = entry;
  both.signatures->push_back(other.signatures->front());
  return both;
}

// Copies of a known entry under other claims, pulled as the sync engine
// pulls a reply (its signatures checked ahead, then injected): the rule
// says such a copy is already known and not checked.
TEST(KnownEntryCopies, ArePulledWithoutACheck) {
  const Keys phone(1), tablet(2);
  const IdentityLog log(1000, {phone.listing()});
  auto verifier = std::make_shared<CountingVerifier>();
  log.store->verifier = verifier;
  const auto adds_tablet = signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, phone);
  log.take(adds_tablet);

  std::vector<document::SyncItem> reply;
  for (std::uint8_t n = 0; n < 50; ++n) {
    document::SyncItem copy = adds_tablet;
    copy.signatures->front().claim = Bytes(16, n);
    reply.push_back(std::move(copy));
  }
  verifier->calls = 0;
  const document::PulledFrom from{kRelay, nullptr};
  const auto checked = document::check_signatures_ahead(*log.store, reply, from);
  const auto outcomes = document::inject_pulled_entries(*log.store, log.uid, reply, false, &checked, from);
  for (const auto& o : outcomes) EXPECT_EQ(o.kind, Kind::AlreadyKnown);
  EXPECT_EQ(verifier->calls, 0u) << "copies that add nothing were sent to the core to check";
}

// The phone's entry adding the tablet, taken; copies of it signed by the
// tablet (or the laptop) add a signer.
class CopiesOfAKnownEntry : public ::testing::Test {
 protected:
  CopiesOfAKnownEntry() { log.store->verifier = verifier; }
  void SetUp() override { log.take(adds_tablet); }

  // Pulled as the sync engine pulls a reply. `ahead` is what the check
  // ahead found all valid.
  std::vector<Kind> pull(const std::vector<document::SyncItem>& reply, document::CheckedSignatures* ahead = nullptr) {
    const document::PulledFrom from{kRelay, nullptr};
    auto checked = document::check_signatures_ahead(*log.store, reply, from);
    std::vector<Kind> kinds;
    for (const auto& o : document::inject_pulled_entries(*log.store, log.uid, reply, false, &checked, from)) {
      kinds.push_back(o.kind);
    }
    if (ahead != nullptr) *ahead = std::move(checked);
    return kinds;
  }

  // The signer ids of the signatures the stored entry holds.
  std::set<Bytes> signers_of(const document::SyncItem& entry) const {
    std::set<Bytes> out;
    auto stored = log.store->persistence->get_log_entry(entry.hash).value();
    if (stored && stored->signatures) {
      for (const auto& s : *stored->signatures) out.insert(s.signer_id.value_or(Bytes{}));
    }
    return out;
  }

  const Keys phone{1}, tablet{2}, laptop{3};
  IdentityLog log{1000, {phone.listing()}};
  std::shared_ptr<CountingVerifier> verifier = std::make_shared<CountingVerifier>();
  const document::SyncItem adds_tablet =
      signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, phone);
  const document::SyncItem by_tablet = signed_as_core(adds_tablet, log.uid, 2000, tablet);
};

TEST_F(CopiesOfAKnownEntry, OneThatAddsASignerIsCheckedAndJoins) {
  auto reply = under_other_claims(adds_tablet, 20);
  reply.insert(reply.begin() + 10, with_both(adds_tablet, by_tablet));
  verifier->calls = 0;
  document::CheckedSignatures ahead;
  std::vector<Kind> expected(reply.size(), Kind::AlreadyKnown);
  expected[10] = Kind::Applied;
  EXPECT_EQ(pull(reply, &ahead), expected);
  EXPECT_TRUE(ahead.covers(reply[10].hash, reply[10].signatures)) << "the copy adding the tablet went unchecked ahead";
  EXPECT_EQ(verifier->calls, 2u) << "only the copy adding a signer is checked, and once";
  EXPECT_EQ(signers_of(adds_tablet), (std::set<Bytes>{phone.id(), tablet.id()}));

  // Once joined, the tablet's signature adds nothing either.
  verifier->calls = 0;
  EXPECT_EQ(pull(under_other_claims(by_tablet, 5)), std::vector<Kind>(5, Kind::AlreadyKnown));
  EXPECT_EQ(verifier->calls, 0u);
}

// A restart remembers nothing of the log: copies are judged as before, and
// once the intake has read the entry its copies that add nothing go
// unchecked again.
TEST_F(CopiesOfAKnownEntry, AfterARestartTheyAreJudgedAsBefore) {
  log.reopen();
  log.store->verifier = verifier;
  auto reply = under_other_claims(adds_tablet, 5);
  reply.push_back(by_tablet);
  EXPECT_EQ(pull(reply), (std::vector<Kind>{Kind::AlreadyKnown, Kind::AlreadyKnown, Kind::AlreadyKnown,
                                            Kind::AlreadyKnown, Kind::AlreadyKnown, Kind::Applied}));
  EXPECT_EQ(signers_of(adds_tablet), (std::set<Bytes>{phone.id(), tablet.id()}));

  verifier->calls = 0;
  auto again = under_other_claims(adds_tablet, 5);
  for (auto& copy : under_other_claims(by_tablet, 5)) again.push_back(std::move(copy));
  EXPECT_EQ(pull(again), std::vector<Kind>(10, Kind::AlreadyKnown));
  EXPECT_EQ(verifier->calls, 0u);
}

// A transaction that wrote an entry, or joined a signature to one, and was
// rolled back (a reply whose storing failed partway) leaves copies of them
// to be checked ahead: the store never took what they add.
TEST_F(CopiesOfAKnownEntry, WhatARolledBackTransactionWroteIsCheckedAgain) {
  const auto adds_laptop = signed_as_core(log.edit(3000, 1, signers_op("$push", laptop.listing())), log.uid, 3000, phone);
  EXPECT_FALSE(log.store->persistence->atomically([&]() -> Result<std::monostate, document::StoreError> {
    for (const auto& taken : {by_tablet, adds_laptop}) {
      auto outcome = document::inject(*log.store, taken, log.uid);
      EXPECT_TRUE(outcome && outcome->kind == document::InjectOutcome::Kind::Applied);
    }
    return err(document::StoreError(document::StoreError::MissingField{"a later entry of the reply"}));
  }));
  ASSERT_EQ(signers_of(adds_tablet), std::set<Bytes>{phone.id()});
  ASSERT_FALSE(log.store->persistence->get_log_entry(adds_laptop.hash).value());

  const std::vector<document::SyncItem> reply{under_other_claims(by_tablet, 1)[0], under_other_claims(adds_laptop, 1)[0]};
  verifier->calls = 0;
  document::CheckedSignatures ahead;
  EXPECT_EQ(pull(reply, &ahead), (std::vector<Kind>{Kind::Applied, Kind::Applied}));
  for (const auto& copy : reply) EXPECT_TRUE(ahead.covers(copy.hash, copy.signatures)) << "unchecked ahead";
  EXPECT_EQ(verifier->calls, 2u);
  EXPECT_EQ(signers_of(adds_tablet), (std::set<Bytes>{phone.id(), tablet.id()}));
}

}  // namespace velk::dashboard::testing::known_entry_copies
