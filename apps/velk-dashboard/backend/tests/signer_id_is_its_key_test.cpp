// A signer's id is the SHA-256 of its key, so a signer's key never changes:
// an identity entry that lists a signer under an id that is not its key's
// hash is malformed, refused for good from a peer and never written here,
// and a signature is checked only against the key its id names.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "keyed_signatures.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/editing/filter.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

const Bytes kThiefsKey(32, 0xee);

// Ann's phone (01) lists her laptop (03) at 1000 and her tablet (02) at
// 2000. The laptop's thief lists the signers again at 3000 with the
// tablet's key changed to its own, then, signing as the tablet with that
// key, adds 09 at 5000 and the laptop retitles Ann at 6000. The laptop is
// removed at 4000, keeping nothing.
struct Rekeying {
  explicit Rekeying(const IdentityLog& log, std::uint8_t remover)
      : adds_laptop(signed_by(log.edit(1000, 1, add_signer(3)), log.uid, 1)),
        adds_tablet(signed_by(log.edit(2000, 1, add_signer(2)), log.uid, 1)),
        rekeys(signed_by(log.edit(3000, 3, signers_op("$set", cbor::Value::array({signer_element(1), signer_element(3),
                                                                                    listing(signer_id(2), kThiefsKey)}))),
                         log.uid, 3)),
        removes_laptop(signed_by(log.edit(4000, remover, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}}),
                                 log.uid, remover)),
        adds_09(log.edit(5000, 2, add_signer(9))),
        retitles(signed_by(log.edit(6000, 3, retitle("the thief's")), log.uid, 3)) {
    adds_09.signatures = std::vector<document::Signature>{signature_by(log.uid, adds_09, signer_id(2), kThiefsKey)};
  }
  document::SyncItem adds_laptop, adds_tablet, rekeys, removes_laptop, adds_09, retitles;
};

// Every device ends with the phone and the tablet, under the tablet's own
// key, whoever removed the laptop and whichever entries came first.
TEST(SignerIdIsItsKey, AListingThatChangesASignersKeyCountsOnNoDevice) {
  for (const std::uint8_t remover : {1, 2}) {
    for (const bool thief_first : {true, false}) {
      SCOPED_TRACE(std::string(remover == 1 ? "the phone" : "the tablet") + " removes the laptop; " +
                   (thief_first ? "a contact's device that took the thief's entries first" : "Ann's tablet"));
      IdentityLog log(500, {signer_element(1)});
      check_signatures(log);
      const Rekeying r(log, remover);
      const std::vector<const document::SyncItem*> order =
          thief_first ? std::vector{&r.adds_laptop, &r.adds_tablet, &r.rekeys, &r.adds_09, &r.removes_laptop, &r.retitles}
                      : std::vector{&r.adds_laptop, &r.adds_tablet, &r.removes_laptop, &r.rekeys, &r.adds_09, &r.retitles};
      for (int pass = 0; pass < 2; ++pass) {
        for (const auto* item : order) log.offer(*item);
      }
      EXPECT_EQ(log.listed(), signer_ids({1, 2}));
      EXPECT_EQ(log.name(), "Ann");
      const auto signers = stored_signers(*log.store, log.root);
      ASSERT_TRUE(signers && signers->contains(signer_id(2)));
      EXPECT_EQ(signers->at(signer_id(2)).pubkey, signer_key(2));
      EXPECT_FALSE(log.store->persistence->get_log_entry(r.rekeys.hash).value()) << "the re-keying was stored";
    }
  }
}

// The re-keying reached the phone before the phone removed the laptop: the
// removal the phone writes keeps nothing of it, and the thief's key signs
// nothing as the tablet afterwards.
TEST(SignerIdIsItsKey, AReKeyingHeldBeforeALocalRemovalIsNotKeptByIt) {
  IdentityLog phone(500, {signer_element(1)});
  check_signatures(phone);
  const Rekeying r(phone, 1);
  for (const auto* item : {&r.adds_laptop, &r.adds_tablet, &r.rekeys}) phone.offer(*item);
  phone.store->signer = std::make_shared<SignsAsSigner>(1);
  const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(phone.uid))};
  auto removed = document::edit(*phone.store, by_uid, document::parse_update(remove_signer(3)).value(), phone.uid,
                                std::uint64_t{4000});
  ASSERT_TRUE(removed.ok()) << removed.error().display();
  phone.offer(r.adds_09);
  EXPECT_EQ(phone.listed(), signer_ids({1, 2}));
  EXPECT_EQ(stored_signers(*phone.store, phone.root)->at(signer_id(2)).pubkey, signer_key(2));
}

// Malformed listings, written by Ann's phone itself: refused for good when a
// peer offers them, not written when made here, and passed over in a log
// that holds one already (taken by an earlier Velk).
TEST(SignerIdIsItsKey, AnEntryListingAnIdThatIsNotItsKeysHashIsMalformed) {
  const auto in_place = [](const char* path, cbor::Value value) {
    return cbor::Value::map({{cbor::Value::text("$set"), cbor::Value::map({{cbor::Value::text(path), std::move(value)}})}});
  };
  const cbor::Value without_key = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(9))}});
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"adds an id with another signer's key", signers_op("$push", listing(signer_id(9), signer_key(4)))},
      {"adds a one-byte id", signers_op("$push", signer_element(9, 9))},
      {"adds an id without a key", signers_op("$push", without_key)},
      {"sets the list with the tablet's key changed",
       signers_op("$set", cbor::Value::array({signer_element(1), listing(signer_id(2), kThiefsKey)}))},
      {"changes the tablet's key in its listing", in_place("signers.1.pubkey", cbor::Value::bytes(kThiefsKey))},
      {"changes the tablet's id in its listing", in_place("signers.1.signerId", cbor::Value::bytes(signer_id(9)))},
      {"replaces the tablet's listing by a malformed one", in_place("signers.1", listing(signer_id(2), kThiefsKey))},
      {"adds a set of listings, one malformed",
       signers_op("$addToSet", cbor::Value::map({{cbor::Value::text("$each"),
                                                  cbor::Value::array({signer_element(9), listing(signer_id(4), kThiefsKey)})}}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityLog log(500, {signer_element(1), signer_element(2)});
    const auto malformed = log.edit(3000, 1, c.update);
    for (int offer = 0; offer < 2; ++offer) {
      auto outcome = document::inject(*log.store, malformed, log.uid);
      ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
      EXPECT_TRUE(outcome.value().for_good) << outcome.value().reason;
    }
    EXPECT_FALSE(log.store->persistence->get_log_entry(malformed.hash).value());

    log.store->signer = std::make_shared<SignsAsSigner>(1);
    const document::EditFilter by_uid{document::FilterPredicate::eq("hash", cbor::Value::bytes(log.uid))};
    EXPECT_FALSE(document::edit(*log.store, by_uid, document::parse_update(c.update).value(), log.uid,
                                std::uint64_t{3100}).ok());
    EXPECT_EQ(log.listed(), signer_ids({1, 2}));

    log.log_unjudged(malformed, 3000);
    log.take(log.edit(4000, 1, retitle("Ann B.")));  // replays the whole log
    EXPECT_TRUE(log.history().passed_over.contains(malformed.hash));
    EXPECT_EQ(log.listed(), signer_ids({1, 2}));
    EXPECT_EQ(log.history().signers.at(signer_id(2)).pubkey, signer_key(2));
  }
}

// The identity's first entry is malformed the same way.
TEST(SignerIdIsItsKey, AGenesisListingAnIdThatIsNotItsKeysHashIsRefused) {
  for (const cbor::Value& listed : {listing(signer_id(1), kThiefsKey), signer_element(1, 1)}) {
    document::Document genesis;
    genesis.set("name", cbor::Value::text("Ann"));
    genesis.set("time", cbor::Value::integer(500));
    genesis.set("_type", cbor::Value::text("identity"));
    genesis.set("signers", cbor::Value::array({listed}));
    document::SyncItem item;
    item.data = genesis.hashable_bytes().value();
    item.hash = document::sha256_digest(item.data);
    const IdentityLog elsewhere(500, {signer_element(1)});
    auto outcome = document::inject(*elsewhere.store, item, Bytes(item.hash.bytes().begin(), item.hash.bytes().end()));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
    EXPECT_TRUE(outcome.value().for_good);
    EXPECT_FALSE(elsewhere.store->persistence->get_log_entry(item.hash).value());
  }
}

// The verify responder checks a signature only against the key whose hash
// is its id, whatever key a log an earlier Velk took lists under that id.
TEST(SignerIdIsItsKey, TheVerifyResponderTakesNoListedKeyForAnotherId) {
  IdentityLog log(500, {signer_element(1)});
  const auto rekeys = log.edit(3000, 1, signers_op("$push", listing(signer_id(2), kThiefsKey)));
  log.log_unjudged(rekeys, 3000);
  const auto verifier = keyed_verifier(*log.store);
  document::SyncItem by_thief = log.edit(5000, 2, retitle("the thief's"));
  const document::Signature signature = signature_by(log.uid, by_thief, signer_id(2), kThiefsKey);
  EXPECT_NE(verifier->verify(log.uid, by_thief.hash, signature, {}, {}), document::VerifyOutcome::Valid);
}

}  // namespace
}  // namespace velk::dashboard::testing
