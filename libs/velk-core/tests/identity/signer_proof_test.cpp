// A key is a signer of an identity only by its proof: the genesis whose
// SHA-256 is the uid, and the identity's own signed entries after it.
#include "velk/core/identity/signer_proof.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../signer_entries.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/signer_proof_format.h"
#include "../../src/identity/cbor_walk.h"

namespace velk_test {
namespace {

// A key pair made from a seed of one repeated byte, so a fill gives the same keys in each run and
// two fills give different ones.
struct keys {
  uint8_t pub[32];
  uint8_t priv[64];
  explicit keys(uint8_t fill) {
    uint8_t seed[32];
    std::memset(seed, fill, sizeof seed);
    ed25519_create_keypair(pub, priv, seed);
  }
  entry_key k() const { return {pub, priv}; }
  entry_bytes key() const { return entry_bytes(pub, pub + 32); }
};

// A genesis with one signer, listed with its key and the id derived from it. Changing the name or
// the key changes the bytes, and with them the uid that uid_of computes.
entry_bytes genesis_listing(const keys& first, const std::string& name = "Vera") {
  return cb::map({{"name", cb::text(name)},
                  {"time", cb::uint(5)},
                  {"_type", cb::text("identity")},
                  {"signers", cb::array({cb::map({{"pubkey", cb::blob(first.key())},
                                                  {"signerId", cb::blob(signer_id_bytes(first.pub))}})})}});
}

entry_bytes uid_of(const entry_bytes& genesis) {
  entry_bytes uid(32);
  velk_sha256(genesis.data(), genesis.size(), uid.data());
  return uid;
}

// {"$set": {"signers": [each key's element]}}
entry_bytes set_signers(const std::vector<const keys*>& listed) {
  // Major type 4 is a CBOR array. The head states how many elements follow, so the loop must
  // append exactly one map per key.
  entry_bytes list = cb::head(4, listed.size());
  for (const keys* k : listed) {
    list = cb::cat(list, cb::map({{"signerId", cb::blob(signer_id_bytes(k->pub))}, {"pubkey", cb::blob(k->key())}}));
  }
  return cb::map({{"$set", cb::map({{"signers", list}})}});
}

// {"$addToSet": {"signers": the key's element}}
entry_bytes add_to_set(const keys& k) {
  return cb::map({{"$addToSet", cb::map({{"signers", cb::map({{"signerId", cb::blob(signer_id_bytes(k.pub))},
                                                               {"pubkey", cb::blob(k.key())}})}})}});
}

// The genesis is wrapped as a byte string, which keeps the exact bytes whose hash is the uid. The
// entries are placed in the array as they are, in the order given, and that order is part of what
// is tested.
entry_bytes proof(const entry_bytes& genesis, const std::vector<entry_bytes>& entries) {
  entry_bytes list = cb::head(4, entries.size());
  for (const entry_bytes& e : entries) list = cb::cat(list, e);
  return cb::map({{"genesis", cb::blob(genesis)}, {"entries", list}});
}

class SignerProof : public ::testing::Test {
 protected:
  // Judges against the fixture's uid, whatever genesis the proof holds. A test with a genesis of
  // its own has to call velk_prove_signer with that uid instead.
  velk_proof_verdict verdict(const keys& key, const entry_bytes& p) {
    return velk_prove_signer(uid.data(), key.pub, p).verdict;
  }
  // An edit of Vera's identity by `by`.
  entry_bytes edit(const entry_bytes& update, const keys& by, uint64_t time = 1000) {
    // The default time suits a single entry or the first of a history; later entries pass larger
    // times, such as 2000 and 3000.
    entry_fields f;
    f.uid = uid;
    f.time = time;
    f.update = update;
    return signer_entry(f, by.k());
  }

  // Members are initialised in the order declared, and each of the last two is made from the one
  // before: genesis lists first, and uid is the hash of genesis. Moving them would read a member
  // not yet built.
  keys first{1}, second{2}, third{3}, stranger{4};
  entry_bytes genesis = genesis_listing(first);
  entry_bytes uid = uid_of(genesis);
};

// Proving a key means replaying the entries from the genesis on: an entry counts when its author
// is a signer at that point, and the key must be in the list at the end.
TEST_F(SignerProof, TheGenesisAndTheIdentitysOwnEntriesProveAKey) {
  const entry_bytes adds_second = edit(push_signer(second.pub), first);
  struct row {
    const char* name;
    const keys* key;
    entry_bytes proof;
    velk_proof_verdict expected;
  };
  // The longest chain here has two steps: the genesis lists only the first key, which adds the
  // second at 1000, which adds the third at 2000. The third key is proven although the genesis's
  // signer never named it.
  const row rows[] = {
      {"the genesis's signer", &first, proof(genesis, {}), velk_proof_verdict::proven},
      {"a key the genesis does not list", &second, proof(genesis, {}), velk_proof_verdict::not_a_signer},
      {"a key the first signer added", &second, proof(genesis, {adds_second}), velk_proof_verdict::proven},
      {"a key an added signer added", &third,
       proof(genesis, {adds_second, edit(push_signer(third.pub), second, 2000)}), velk_proof_verdict::proven},
      {"a key added with the whole list set", &second, proof(genesis, {edit(set_signers({&first, &second}), first)}),
       velk_proof_verdict::proven},
      {"a key added, then removed", &second,
       proof(genesis, {adds_second, edit(pull_signer(second.pub), first, 2000)}), velk_proof_verdict::not_a_signer},
      {"an entry that changes nothing of the signers", &first,
       proof(genesis, {edit(cb::map({{"$set", cb::map({{"name", cb::text("V")}})}}), first)}),
       velk_proof_verdict::proven},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(verdict(*r.key, r.proof), r.expected);
  }
}

// Each row asks about the second key and names the exact verdict, so a proof refused for another
// reason than the one meant fails the test.
TEST_F(SignerProof, WhatDoesNotProveAKey) {
  const entry_bytes other_genesis = genesis_listing(stranger, "Vera");
  // The first signer's addition of the second key, with one field changed.
  auto forged = [&](void (*change)(entry_fields&)) {
    // The change is made to the fields before signer_entry builds the entry, so the entry is made
    // from the altered values and not patched afterwards. As change is a plain function pointer,
    // the lambdas passed in cannot capture anything.
    entry_fields f;
    f.uid = uid;
    f.update = push_signer(second.pub);
    change(f);
    return signer_entry(f, first.k());
  };
  // Seventeen edits of the name and then the addition of the second key make 18 entries, all
  // signed by the first signer.
  std::vector<entry_bytes> seventeen(17, edit(cb::map({{"$set", cb::map({{"name", cb::text("V")}})}}), first));
  seventeen.push_back(edit(push_signer(second.pub), first));
  struct row {
    const char* name;
    entry_bytes proof;
    velk_proof_verdict expected;
  };
  // Having no genesis, having the wrong one and having an unacceptable entry are separate
  // verdicts. Empty bytes count as no genesis, while an array in place of the map is a bad entry.
  // The second key cannot sign its own addition, because it is not yet a signer when that entry is
  // read.
  const row rows[] = {
      {"no proof", {}, velk_proof_verdict::no_genesis},
      {"a proof without genesis", cb::map({{"entries", cb::array({})}}), velk_proof_verdict::no_genesis},
      {"not a map", cb::array({cb::blob(genesis)}), velk_proof_verdict::bad_entry},
      {"the genesis of another uid", proof(other_genesis, {}), velk_proof_verdict::genesis_not_uid},
      {"an entry the key signed itself", proof(genesis, {edit(push_signer(second.pub), second)}),
       velk_proof_verdict::bad_entry},
      {"an entry a stranger signed", proof(genesis, {edit(push_signer(second.pub), stranger)}),
       velk_proof_verdict::bad_entry},
      {"an entry written by another identity",
       proof(genesis, {forged([](entry_fields& f) { f.writer = entry_bytes(32, 9); })}),
       velk_proof_verdict::bad_entry},
      {"an entry whose claim names another time", proof(genesis, {forged([](entry_fields& f) { f.claim_time = 999; })}),
       velk_proof_verdict::bad_entry},
      {"an entry at time 0", proof(genesis, {forged([](entry_fields& f) { f.time = 0; })}),
       velk_proof_verdict::bad_entry},
      {"a signature that does not verify", proof(genesis, {forged([](entry_fields& f) { f.corrupt_signature = true; })}),
       velk_proof_verdict::bad_entry},
      {"an entry by a signer that removed itself",
       proof(genesis, {edit(pull_signer(first.pub), first), edit(push_signer(second.pub), first, 2000)}),
       velk_proof_verdict::bad_entry},
      {"an entry reaching into the list",
       proof(genesis, {edit(cb::map({{"$set", cb::map({{"signers.0.pubkey", cb::blob(second.key())}})}}), first)}),
       velk_proof_verdict::bad_entry},
      {"more entries than a proof holds", proof(genesis, seventeen), velk_proof_verdict::bad_entry},
      // A store reads a field named twice otherwise: neither takes it.
      {"a pull naming signerId twice",
       proof(genesis, {edit(push_signer(second.pub), first),
                       edit(cb::map({{"$pull", cb::map({{"signers", cb::map({{"signerId", cb::blob(entry_bytes(32, 7))},
                                                                            {"signerId", cb::blob(signer_id_bytes(second.pub))}})}})}}),
                            first, 2000)}),
       velk_proof_verdict::bad_entry},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(verdict(second, r.proof), r.expected);
  }
}

// A signer's id is the SHA-256 of its key: a listing under another id,
// which could put a key into the list as a signer it is not, proves
// nothing, in the genesis or in an entry.
TEST_F(SignerProof, AListingWhoseIdIsNotItsKeysHashProvesNothing) {
  // Pairs any id with any key, unlike the other helpers, which derive the id from the key they
  // list.
  const auto listing = [](const entry_bytes& id, const keys& key) {
    return cb::map({{"signerId", cb::blob(id)}, {"pubkey", cb::blob(key.key())}});
  };
  const entry_bytes second_id = signer_id_bytes(second.pub);
  // The first key is listed correctly and the stranger's key under the second key's id.
  const entry_bytes rekeyed_genesis =
      cb::map({{"name", cb::text("Vera")}, {"time", cb::uint(5)}, {"_type", cb::text("identity")},
               {"signers", cb::array({cb::map({{"pubkey", cb::blob(first.key())},
                                                {"signerId", cb::blob(signer_id_bytes(first.pub))}}),
                                      listing(second_id, stranger)})}});
  // The uid is taken from this genesis itself, so its hash matches. With the fixture's uid the
  // proof would fail as genesis_not_uid and the listing would not be what is tested.
  entry_bytes rekeyed_uid = uid_of(rekeyed_genesis);
  EXPECT_NE(velk_prove_signer(rekeyed_uid.data(), stranger.pub, proof(rekeyed_genesis, {})).verdict,
            velk_proof_verdict::proven);
  // One wrong listing spoils the whole genesis: even the first key, listed under its right id, is
  // not proven by it.
  EXPECT_NE(velk_prove_signer(rekeyed_uid.data(), first.pub, proof(rekeyed_genesis, {})).verdict,
            velk_proof_verdict::proven);

  // Here the second key is first added properly, and then the whole list is set again with its id
  // now naming the stranger's key. The id is one the list already knows, but the key under it has
  // changed.
  const entry_bytes adds_second = edit(push_signer(second.pub), first);
  const entry_bytes rekeys = edit(
      cb::map({{"$set", cb::map({{"signers", cb::array({cb::map({{"pubkey", cb::blob(first.key())},
                                                                   {"signerId", cb::blob(signer_id_bytes(first.pub))}}),
                                                          listing(second_id, stranger)})}})}}),
      first, 2000);
  EXPECT_EQ(verdict(stranger, proof(genesis, {adds_second, rekeys})), velk_proof_verdict::bad_entry);
  // The same listing through $push, with no earlier entry that put the second key's id in the
  // list.
  EXPECT_EQ(verdict(stranger, proof(genesis, {edit(cb::map({{"$push", cb::map({{"signers", listing(second_id, stranger)}})}}),
                                                   first)})),
            velk_proof_verdict::bad_entry);
}

// A proof of only the entries a history needs proves the keys the whole
// history proves, and no other, however the devices came and went.
TEST_F(SignerProof, TheEntriesAHistoryNeedsProveWhatItProves) {
  keys fifth{5};
  const std::vector<const keys*> everyone{&first, &second, &third, &stranger, &fifth};
  struct row {
    const char* name;
    std::vector<entry_bytes> history;
    // How many entries of the history the reduced proof keeps.
    size_t needed;
  };
  // An entry is needed when leaving it out would change who is proven. In the first row the second
  // device comes and goes without signing anything, so only the third's addition stays. In the
  // second row it signed that addition: its own addition must stay for the entry to count, and its
  // removal must stay or it would be proven again.
  const std::vector<row> rows{
      {"a device added and removed, then another added",
       {edit(push_signer(second.pub), first), edit(pull_signer(second.pub), first, 2000),
        edit(push_signer(third.pub), first, 3000)},
       1},
      {"a device added by one since removed",
       {edit(push_signer(second.pub), first), edit(push_signer(third.pub), second, 2000),
        edit(pull_signer(second.pub), first, 3000)},
       3},
      {"the first device taken out by the one it added",
       {edit(push_signer(second.pub), first), edit(pull_signer(first.pub), second, 2000),
        edit(push_signer(third.pub), second, 3000)},
       3},
      {"the list set whole, then a device added and removed",
       {edit(push_signer(second.pub), first), edit(set_signers({&first, &third}), second, 2000),
        edit(push_signer(fifth.pub), third, 3000), edit(pull_signer(fifth.pub), first, 4000)},
       3},
      {"a device removed, added back, and adding another",
       {edit(push_signer(second.pub), first), edit(pull_signer(second.pub), first, 2000),
        edit(push_signer(second.pub), first, 3000), edit(push_signer(third.pub), second, 4000)},
       2},
      // Entries of a device since removed that touch the first device but
      // leave it as it was: the proof of the third needs none of them.
      {"a listed device listed again, then its lister removed",
       {edit(push_signer(second.pub), first), edit(add_to_set(first), second, 1500),
        edit(pull_signer(second.pub), first, 2000), edit(push_signer(third.pub), first, 3000)},
       1},
      {"the list set again as it stood, then its setter removed",
       {edit(push_signer(second.pub), first), edit(set_signers({&first, &second}), second, 1500),
        edit(pull_signer(second.pub), first, 2000), edit(push_signer(third.pub), first, 3000)},
       1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const entry_bytes whole = proof(genesis, r.history);
    // The result holds positions in the history, not the entries themselves. They are looked up in
    // r.history below, where at() throws on a position out of range.
    auto needed = velk_signer_proof_needed(uid.data(), whole);
    ASSERT_TRUE(needed);
    EXPECT_EQ(needed->entries.size(), r.needed);
    std::vector<entry_bytes> kept;
    for (size_t i : needed->entries) kept.push_back(r.history.at(i));
    const entry_bytes carried = proof(genesis, kept);
    // Each key is compared, also those the history never lists, so the shorter proof can neither
    // lose a signer nor gain one. The verdicts themselves are compared, not just whether the key
    // is proven.
    for (const keys* k : everyone) {
      EXPECT_EQ(verdict(*k, carried), verdict(*k, whole)) << "key " << int(k->pub[0]);
    }
  }
  // A history with an entry that does not hold, here one a stranger signed, has no reduced proof
  // at all.
  EXPECT_FALSE(velk_signer_proof_needed(uid.data(), proof(genesis, {edit(push_signer(second.pub), stranger)})));
}

TEST_F(SignerProof, TheGenesissFirstSignerIsReported) {
  velk_proof_check check = velk_prove_signer(uid.data(), first.pub, proof(genesis, {}));
  ASSERT_TRUE(check.genesis_signer);
  EXPECT_EQ(entry_bytes(check.genesis_signer->begin(), check.genesis_signer->end()), first.key());
}


// A proof near its bound, kept for this device's signer and carried in its
// certificate: whatever is kept must prove the signer to the core that reads
// the certificate, and the largest proof the certificate can carry is kept.
TEST_F(SignerProof, AKeptProofIsOneTheCertificateCarriesWithinTheBound) {
  // A proof of `size` bytes as given: one entry of the first signer's whose
  // padding (a field other than the signers) sets the length.
  auto proof_of_size = [&](size_t size) {
    auto padded = [&](size_t padding) {
      return proof(genesis, {edit(cb::map({{"$set", cb::map({{"note", cb::text(std::string(padding, 'p'))}})}}), first)});
    };
    // A trial proof with 8000 bytes of padding shows how much the rest takes up, and the padding
    // is then corrected by the difference. If the trial came to 8400 bytes and 8192 were wanted,
    // the padding would be 8000 + 8192 - 8400 = 7792. This works while the CBOR length heads keep
    // their width, which the size check in the loop below confirms.
    entry_bytes p = padded(8000);
    return padded(8000 + size - p.size());
  };
  const size_t bound = velk_signer_proof::kMaxProofSize;
  // Below the bound a proof has to be kept. At the bound and one byte over it either answer
  // passes, but one that is kept must still prove the key from the certificate.
  for (size_t size : {bound - 2, bound - 1, bound, bound + 1}) {
    SCOPED_TRACE(size);
    const entry_bytes given = proof_of_size(size);
    ASSERT_EQ(given.size(), size);
    velk_identity_db db{velk_store_env{}};
    velk_identity id;
    // The identity holds the first signer with its private key, and its genesis is left unset, so
    // the proof handed over below is the only one it is given.
    std::memcpy(id.uid, uid.data(), 32);
    std::memcpy(id.signers[0].public_key, first.pub, 32);
    std::memcpy(id.signers[0].private_key, first.priv, 64);
    id.signers[0].has_private_key = 1;
    id.signer_count = 1;
    id.has_private_key = 1;
    velk_identity* stored = velk_identity_store(&db, &id);
    bool changed = false;
    const velk_proof_verdict kept = velk_identity_keep_proof(stored, given, &changed);
    if (size < bound) {
      EXPECT_EQ(kept, velk_proof_verdict::proven) << "a proof the certificate carries is not kept";
    }
    // A proof that is refused must leave no trace: changed stays false and no entries are stored.
    if (kept != velk_proof_verdict::proven) {
      EXPECT_FALSE(changed);
      EXPECT_TRUE(stored->signer_entries.empty());
      continue;
    }
    std::vector<uint8_t> cert(kVelkCertSize);
    // Goes in as the room in the buffer and comes back as the length of the certificate, so only
    // that part is parsed.
    size_t length = cert.size();
    ASSERT_EQ(velk_identity_build_cert(&db, uid.data(), nullptr, 0, cert.data(), &length), 0);
    auto root = velk_walk::root(cert.data(), length);
    ASSERT_TRUE(root);
    auto carried = velk_walk::get(*root, velk_signer_proof::kProof);
    ASSERT_TRUE(carried);
    auto carried_bytes = velk_walk::raw_item(*carried);
    ASSERT_TRUE(carried_bytes);
    // The proof is checked as it stands in the certificate, not as it was handed over, since the
    // two may differ in size; the message reports both.
    EXPECT_EQ(velk_prove_signer(uid.data(), first.pub, *carried_bytes).verdict, velk_proof_verdict::proven)
        << "kept at " << given.size() << " bytes, carried at " << carried_bytes->size();
  }
}


// The proof an identity's certificate carries; none when it carries none.
std::optional<entry_bytes> proof_in_certificate(velk_identity_db* db, const entry_bytes& uid) {
  std::vector<uint8_t> cert(kVelkCertSize);
  size_t length = cert.size();
  // EXPECT and not ASSERT, because a googletest ASSERT can only be used in a function returning
  // void. The steps after it therefore have to cope with a failure and end in nullopt.
  EXPECT_EQ(velk_identity_build_cert(db, uid.data(), nullptr, 0, cert.data(), &length), 0);
  auto root = velk_walk::root(cert.data(), length);
  EXPECT_TRUE(root);
  auto carried = root ? velk_walk::get(*root, velk_signer_proof::kProof) : std::nullopt;
  auto carried_bytes = carried ? velk_walk::raw_item(*carried) : std::nullopt;
  if (!carried_bytes) return std::nullopt;
  // Copied out, because cert ends with this function.
  return entry_bytes(carried_bytes->begin(), carried_bytes->end());
}

// A proof withdrawn leaves the certificate with none: not even the genesis,
// which alone would still prove its signers, one of them since removed.
TEST_F(SignerProof, ADroppedProofLeavesTheCertificateWithoutOne) {
  const entry_bytes adds_second = edit(push_signer(second.pub), first);
  struct row {
    const char* name;
    const keys* own;
    entry_bytes kept;  // handed to the identity; the genesis alone when empty
  };
  // The two ways an identity here comes to have a proof: handed over with
  // velk_identity_keep_proof, or resting on the genesis it was stored with.
  const row rows[] = {
      {"a proof handed to a joined device", &second, proof(genesis, {adds_second})},
      {"the genesis a created identity keeps", &first, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    velk_identity_db db{velk_store_env{}};
    velk_identity id;
    std::memcpy(id.uid, uid.data(), 32);
    std::memcpy(id.signers[0].public_key, r.own->pub, 32);
    std::memcpy(id.signers[0].private_key, r.own->priv, 64);
    id.signers[0].has_private_key = 1;
    id.signer_count = 1;
    id.has_private_key = 1;
    // Set before the identity is stored, as this row makes no later call that would give it a
    // proof.
    if (r.kept.empty()) id.genesis = genesis;
    velk_identity* stored = velk_identity_store(&db, &id);
    bool changed = false;
    if (!r.kept.empty()) {
      ASSERT_EQ(velk_identity_keep_proof(stored, r.kept, &changed), velk_proof_verdict::proven);
    }
    auto before = proof_in_certificate(&db, uid);
    // The certificate must carry a working proof before the drop, or its absence afterwards would
    // show nothing. The first key is proven in both rows, since the genesis lists it.
    ASSERT_TRUE(before);
    ASSERT_EQ(verdict(*r.own, *before), velk_proof_verdict::proven);
    ASSERT_EQ(verdict(first, *before), velk_proof_verdict::proven);

    // Returns true when there was something to drop, so the second call below must return false.
    EXPECT_TRUE(velk_identity_drop_proof(stored));
    EXPECT_FALSE(proof_in_certificate(&db, uid)) << "the certificate still carries a proof";
    EXPECT_FALSE(velk_identity_drop_proof(stored)) << "nothing left to drop";
  }
}

}  // namespace
}  // namespace velk_test
