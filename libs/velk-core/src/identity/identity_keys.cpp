/*
 * Derives signer ids and readable codes from Ed25519 public keys, signs and verifies documents,
 * and builds and reads the CBOR of a new identity. SHA-256 links these: a signer id is the hash of
 * the public key, codes come from the first 40 bits of a hash, and signatures cover a 32-byte
 * digest. Signing and verifying share one digest step, so both must be given the same document and
 * claim. The genesis reader takes the key from the first signer, where the genesis builder puts
 * it.
 */
#include "velk/core/identity/identity_keys.h"

#include <cstring>

#include <mbedtls/sha256.h>

#include "cbor_walk.h"
#include "velk/cbor/writer.h"
#include "velk/core/ed25519.h"

// The last argument, 0, selects SHA-256; 1 would give SHA-224.
void velk_sha256(const uint8_t* data, size_t length, uint8_t out[32]) {
  mbedtls_sha256_ret(data, length, out, 0);
}

void velk_signer_id(const uint8_t public_key[32], uint8_t out[32]) {
  velk_sha256(public_key, 32, out);
}

namespace {

// The first 5 bytes (40 bits, most significant first) as 8 characters of the
// RFC 4648 base32 alphabet, "-" after the fourth.
void write_check_code(const uint8_t bytes[5], char out[kVelkFingerprintSize]) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  uint64_t bits = 0;
  // The first byte ends up in bits 39 to 32, so the code reads the bytes from left to right.
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | bytes[i];
  size_t at = 0;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) out[at++] = '-';
    // Shifts run 35, 30, down to 0, taking five bits each time. Bytes FF 00 00 00 00 give indexes
    // 31, 28 and then zeros, hence "74AA-AAAA".
    out[at++] = kAlphabet[(bits >> (35 - 5 * i)) & 31];
  }
  // Eight characters, the dash and this terminator need ten bytes in `out`.
  out[at] = '\0';
}

}  // namespace

// Hashes the input first, unlike velk_check_code. For a public key the result therefore equals
// velk_check_code of its signer id.
void velk_fingerprint(const uint8_t input[32], char out[kVelkFingerprintSize]) {
  uint8_t digest[32];
  velk_sha256(input, 32, digest);
  write_check_code(digest, out);
}

std::string velk_check_code(const uint8_t signer_id[32]) {
  char code[kVelkFingerprintSize];
  write_check_code(signer_id, code);
  return code;
}

// `out` is reset before the random source is tried, so on -1 it holds an empty key and not an
// earlier one.
int velk_signer_create(const velk_store_env& env, velk_signer_key* out, const char* name) {
  *out = velk_signer_key{};
  uint8_t seed[32];
  if (!env.random || env.random(seed, sizeof seed) != 0) return -1;
  ed25519_create_keypair(out->public_key, out->private_key, seed);
  std::memset(seed, 0, sizeof seed);
  out->has_private_key = 1;
  velk_signer_id(out->public_key, out->signer_id);
  velk_copy_text(out->name, sizeof out->name, name);
  return 0;
}

// The signer id is computed anew from the public key, so the two agree in the result. The private
// half is copied only when the signer has one.
velk_signer_key velk_signer_key_from(const velk_signer& signer) {
  velk_signer_key key;
  std::memcpy(key.public_key, signer.public_key, 32);
  velk_signer_id(signer.public_key, key.signer_id);
  key.has_private_key = signer.has_private_key;
  if (signer.has_private_key) std::memcpy(key.private_key, signer.private_key, 64);
  velk_copy_text(key.name, sizeof key.name, signer.name);
  return key;
}

namespace {

// Without a claim the digest is the plain hash of the data. With one, the hash of the claim is
// XORed in, so a signature made with a claim has to be checked with that claim.
void document_digest(const uint8_t* data, size_t length, const uint8_t* claim,
                     size_t claim_length, uint8_t digest[32]) {
  velk_sha256(data, length, digest);
  if (claim == nullptr || claim_length == 0) return;
  uint8_t claimed[32];
  velk_sha256(claim, claim_length, claimed);
  for (int i = 0; i < 32; ++i) digest[i] ^= claimed[i];
}

}  // namespace

// A missing private key is reported before missing data, and `signature` is written only on
// success.
int velk_sign_document(const velk_signer_key& key, const uint8_t* data, size_t length,
                       const uint8_t* claim, size_t claim_length, uint8_t signature[64]) {
  if (!key.has_private_key) return kVelkSignNoPrivateKey;
  if (data == nullptr || length == 0) return kVelkSignNoData;
  uint8_t digest[32];
  document_digest(data, length, claim, claim_length, digest);
  ed25519_sign(signature, digest, sizeof digest, key.private_key);
  return kVelkSignOk;
}

// Needs the public key alone, so a key without its private half will do.
int velk_verify_document(const velk_signer_key& key, const uint8_t* data, size_t length,
                         const uint8_t* claim, size_t claim_length,
                         const uint8_t signature[64]) {
  if (data == nullptr || length == 0) return kVelkSignNoData;
  uint8_t digest[32];
  document_digest(data, length, claim, claim_length, digest);
  return ed25519_verify(signature, digest, sizeof digest, key.public_key) ? kVelkSignOk
                                                                           : kVelkSignInvalid;
}

std::vector<uint8_t> velk_genesis_document(const char* name, uint64_t time_ms,
                                           const uint8_t public_key[32],
                                           const uint8_t signer_id[32]) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  // Lengths are definite: each count must match the pairs that follow, here name, time, _type,
  // share, write and signers. Adding a field means raising its count; reordering fields changes
  // the bytes and so any hash or signature over them.
  w.begin_map(6);
  w.text("name");
  w.text(name ? name : "");
  w.text("time");
  w.uint(time_ms);
  w.text("_type");
  w.text("identity");
  w.text("share");
  w.begin_map(1);
  w.text("self");
  w.boolean(true);
  w.text("write");
  w.begin_map(2);
  w.text("*");
  w.text("hash");
  w.text("$delete");
  w.text("hash");
  w.text("signers");
  w.begin_array(1);
  w.begin_map(2);
  w.text("pubkey");
  w.bytes({public_key, 32});
  w.text("signerId");
  w.bytes({signer_id, 32});
  return out;
}

std::vector<uint8_t> velk_creation_claim(uint64_t time_ms) {
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(3);
  w.text("time");
  w.uint(time_ms);
  w.text("type");
  w.text("identity");
  w.text("intent");
  w.text("create");
  return out;
}

// A document that does not parse also gives no_signers. Only the first element of the array is
// looked at, and `public_key` is meaningful only on ok.
velk_genesis_read velk_genesis_public_key(const uint8_t* document, size_t length,
                                          uint8_t public_key[32]) {
  auto root = velk_walk::root(document, length);
  std::optional<velk_walk::Cursor> signers;
  if (root) signers = velk_walk::get(*root, "signers");
  if (!signers) return velk_genesis_read::no_signers;
  if (!velk_walk::is(*signers, velk_walk::Major::Array)) return velk_genesis_read::not_array;
  auto first = velk_walk::first_element(*signers);
  if (!first || !velk_walk::is(*first, velk_walk::Major::Map)) {
    return velk_genesis_read::first_not_map;
  }
  bool found = false;
  velk_walk::for_each_entry(*first, [&](std::string_view key, const velk_walk::Cursor& v) {
    if (key.substr(0, 6) == "pubkey" && velk_walk::bytes_exact(v, public_key, 32)) found = true;
  });
  return found ? velk_genesis_read::ok : velk_genesis_read::no_pubkey;
}
