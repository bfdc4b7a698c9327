/*
 * Pins down how a signer key is made and named, the exact bytes of the genesis document and
 * creation claim, and how documents are signed and verified. The golden test follows one key along
 * the whole path: seed, key pair, signer id, genesis, its hash as uid, signature, and the key read
 * back from the genesis. It recomputes the keys and hashes directly with libsodium, so a change in
 * derivation, encoding or digest shows up as a mismatch. The other tests cover the short codes and
 * the error results.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "store_fixture.h"
#include "velk/core/identity/identity_keys.h"

namespace {

// Takes two digits at a time and stops before a lone last one, so an odd count silently drops a
// digit.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

class IdentityKeysTest : public StoreFixture {};

TEST_F(IdentityKeysTest, Fingerprints) {
  uint8_t zero[32] = {};
  char fp[kVelkFingerprintSize];
  velk_fingerprint(zero, fp);
  EXPECT_STREQ(fp, "MZUH-VLPY");
  uint8_t one[32] = {1};
  velk_fingerprint(one, fp);
  EXPECT_EQ(std::strlen(fp), 9u);
  EXPECT_EQ(fp[4], '-');
  EXPECT_STRNE(fp, "MZUH-VLPY");
}

// The log's name for a signer is the check code owners compare: its signer
// id's first five bytes in base 32, the fingerprint of its key.
TEST_F(IdentityKeysTest, CheckCodeOfASignerIdIsItsKeysFingerprint) {
  // The first 40 bits split into eight groups of five with the values 0 to 7, which base 32 writes
  // as A to H. The sixth byte, 0xFF, has no effect on the code.
  uint8_t id[32] = {0x00, 0x44, 0x32, 0x14, 0xC7, 0xFF};
  EXPECT_EQ(velk_check_code(id), "ABCD-EFGH");
  // Each group is now 31, whose base 32 symbol is 7, the last of the alphabet.
  std::fill(std::begin(id), std::end(id), 0xFF);
  EXPECT_EQ(velk_check_code(id), "7777-7777");
  velk_signer_key key;
  ASSERT_EQ(velk_signer_create(env(), &key, "Alice"), 0);
  char fp[kVelkFingerprintSize];
  velk_fingerprint(key.public_key, fp);
  EXPECT_EQ(velk_check_code(key.signer_id), fp);
}

TEST_F(IdentityKeysTest, GoldenGenesisForAFixedSeedAndTime) {
  velk_signer_key key;
  ASSERT_EQ(velk_signer_create(env(), &key, "Alice"), 0);  // seed = 01 02 .. 20
  uint8_t seed[32], pk[32], sk[64];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i + 1);
  ASSERT_EQ(crypto_sign_seed_keypair(pk, sk, seed), 0);
  ASSERT_EQ(std::memcmp(key.public_key, pk, 32), 0);
  uint8_t sid[32];
  crypto_hash_sha256(sid, pk, 32);
  ASSERT_EQ(std::memcmp(key.signer_id, sid, 32), 0);

  const uint64_t time_ms = 1700000000123;
  std::vector<uint8_t> genesis = velk_genesis_document("Alice", time_ms, key.public_key, key.signer_id);
  std::vector<uint8_t> expected = hex(
      "a6"
      "646e616d6565416c696365"                  // "name": "Alice"
      "6474696d651b0000018bcfe5687b"            // "time": 1700000000123
      "655f74797065686964656e74697479"          // "_type": "identity"
      "657368617265a16473656c66f5"              // "share": {"self": true}
      "657772697465a2612a6468617368"            // "write": {"*": "hash",
      "672464656c6574656468617368"              //   "$delete": "hash"}
      "677369676e65727381a2"                    // "signers": [{
      "667075626b65795820");                    //   "pubkey": h'..'
  // Each hex piece ends in 5820, the CBOR head of a 32-byte string, so exactly 32 raw bytes must
  // follow it before the next piece.
  append(expected, {pk, pk + 32});
  append(expected, hex("687369676e657249645820"));  // "signerId": h'..'
  append(expected, {sid, sid + 32});
  EXPECT_EQ(genesis, expected);

  std::vector<uint8_t> claim = velk_creation_claim(time_ms);
  // Adjacent literals are joined before hex reads them, so the lone 5 completes the 6 that ends
  // the line above, giving a last byte of 65.
  EXPECT_EQ(claim, hex("a36474696d651b0000018bcfe5687b6474797065686964656e74697479"
                       "66696e74656e746663726561746"
                       "5"));

  // The genesis signature, checked by an independent Ed25519.
  uint8_t uid[32];
  velk_sha256(genesis.data(), genesis.size(), uid);
  uint8_t signature[64];
  ASSERT_EQ(velk_sign_document(key, uid, 32, claim.data(), claim.size(), signature), 0);
  uint8_t digest[32], claim_hash[32];
  crypto_hash_sha256(digest, uid, 32);
  crypto_hash_sha256(claim_hash, claim.data(), claim.size());
  // With a claim, the signed message is the SHA-256 of the data XORed with the SHA-256 of the
  // claim, 32 bytes that bind the signature to both. The data here is the uid, itself the hash of
  // the genesis.
  for (int i = 0; i < 32; ++i) digest[i] ^= claim_hash[i];
  EXPECT_EQ(crypto_sign_verify_detached(signature, digest, 32, pk), 0);

  uint8_t read_back[32];
  ASSERT_EQ(velk_genesis_public_key(genesis.data(), genesis.size(), read_back), velk_genesis_read::ok);
  EXPECT_EQ(std::memcmp(read_back, pk, 32), 0);
}

TEST_F(IdentityKeysTest, SignatureRule) {
  velk_signer_key key;
  ASSERT_EQ(velk_signer_create(env(), &key, "s"), 0);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6};
  const uint8_t claim[] = {'c', 'l', 'a', 'i', 'm'};
  uint8_t with_claim[64], without[64];
  ASSERT_EQ(velk_sign_document(key, data, sizeof data, claim, sizeof claim, with_claim), 0);
  ASSERT_EQ(velk_sign_document(key, data, sizeof data, nullptr, 0, without), 0);
  EXPECT_EQ(velk_verify_document(key, data, sizeof data, claim, sizeof claim, with_claim), 0);
  // The claim is part of what is signed: leaving it out, or adding one to a signature made without
  // it, gives 1.
  EXPECT_EQ(velk_verify_document(key, data, sizeof data, nullptr, 0, with_claim), 1);
  EXPECT_EQ(velk_verify_document(key, data, sizeof data, claim, sizeof claim, without), 1);
  // A zero-length claim is no claim.
  EXPECT_EQ(velk_verify_document(key, data, sizeof data, claim, 0, without), 0);
  EXPECT_EQ(velk_verify_document(key, nullptr, 0, nullptr, 0, without), 4);

  // Only the flag is cleared and the key bytes stay, so the flag decides whether signing is
  // possible. Signing without it gives 3, while empty data gives 4 from both signing and
  // verifying.
  velk_signer_key public_only = key;
  public_only.has_private_key = 0;
  uint8_t untouched[64] = {};
  EXPECT_EQ(velk_sign_document(public_only, data, sizeof data, nullptr, 0, untouched), 3);
  EXPECT_EQ(untouched[0], 0);
  EXPECT_EQ(velk_sign_document(key, data, 0, nullptr, 0, untouched), 4);
}

TEST_F(IdentityKeysTest, FailingRandomSourceMakesNoKey) {
  velk_store_env broken = env();
  broken.random = [](void*, size_t) { return -1; };
  velk_signer_key key;
  // A failed random draw must leave the flag unset as well as return -1, or a caller could go on
  // to sign with a key that has no proper seed.
  EXPECT_EQ(velk_signer_create(broken, &key, "s"), -1);
  EXPECT_FALSE(key.has_private_key);
}

TEST_F(IdentityKeysTest, GenesisPublicKeyErrors) {
  struct Case {
    const char* hex_doc;
    velk_genesis_read result;
  };
  // An empty signers array (80) gets the same result as a first entry of the wrong type, even with
  // a stray byte after it. An array at the top level counts as having no signers.
  const Case cases[] = {
      {"a0", velk_genesis_read::no_signers},
      {"a1677369676e65727301", velk_genesis_read::not_array},
      {"a1677369676e6572738101", velk_genesis_read::first_not_map},
      {"a1677369676e6572738180", velk_genesis_read::first_not_map},
      {"a1677369676e6572738000", velk_genesis_read::first_not_map},
      {"a1677369676e65727381a1667075626b657941aa", velk_genesis_read::no_pubkey},
      {"80", velk_genesis_read::no_signers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex_doc);
    std::vector<uint8_t> doc = hex(c.hex_doc);
    uint8_t pk[32];
    EXPECT_EQ(velk_genesis_public_key(doc.data(), doc.size(), pk), c.result);
  }
  // The last "pubkey..." entry of 32 bytes wins.
  std::vector<uint8_t> doc = hex("a1677369676e65727381a2667075626b65795820");
  append(doc, std::vector<uint8_t>(32, 1));
  // The name pubkey2 matches by its prefix, and as the later entry its value replaces the first,
  // so pk starts with 2 and not 1.
  append(doc, hex("677075626b6579325820"));
  append(doc, std::vector<uint8_t>(32, 2));
  uint8_t pk[32];
  ASSERT_EQ(velk_genesis_public_key(doc.data(), doc.size(), pk), velk_genesis_read::ok);
  EXPECT_EQ(pk[0], 2);
}

}  // namespace
