/*
 * Builds a throwaway Ed25519 identity and the CBOR frames that directory tests send in its name.
 * The constructor fills the uid and the key pair, and the other methods only read them, so
 * repeated exports can be compared byte for byte. To publish, a test signs the export with a
 * publish claim folded in; to unpublish, it signs the unpublish claim as the data, with an empty
 * second argument.
 */
#include "test_identity.h"

#include <sodium.h>

#include "velk/cbor/codec.h"

namespace velk::directory_server::testing {

namespace {

cbor::Value t(const char* s) { return cbor::Value::text(s); }

Bytes encoded(const cbor::Value& v) { return cbor::encode(v).value(); }

}  // namespace

TestIdentity::TestIdentity(std::string n)
    : name(std::move(n)), uid(32), public_key(crypto_sign_PUBLICKEYBYTES), secret_key(crypto_sign_SECRETKEYBYTES),
      signer_id(crypto_hash_sha256_BYTES) {
  // libsodium must be initialised before its random and key functions are used. A repeated call
  // returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  randombytes_buf(uid.data(), uid.size());
  crypto_sign_keypair(public_key.data(), secret_key.data());
  // The signer's id is the SHA-256 of its public key, so it follows from the key.
  crypto_hash_sha256(signer_id.data(), public_key.data(), public_key.size());
}

Bytes TestIdentity::export_bytes() const {
  cbor::Map signer{{t("signerId"), cbor::Value::bytes(signer_id)}, {t("pubkey"), cbor::Value::bytes(public_key)}};
  cbor::Map m{{t("uid"), cbor::Value::bytes(uid)},
              {t("name"), cbor::Value::text(name)},
              {t("signers"), cbor::Value::array({cbor::Value::map(signer)})}};
  return encoded(cbor::Value::map(m));
}

cbor::Value TestIdentity::sign(const Bytes& data, const Bytes& claim) const {
  std::uint8_t digest[32];
  crypto_hash_sha256(digest, data.data(), data.size());
  // An empty claim must leave the digest untouched; folding in the hash of no bytes would change
  // it and the signature would not verify.
  if (!claim.empty()) {
    std::uint8_t claimed[32];
    crypto_hash_sha256(claimed, claim.data(), claim.size());
    for (int i = 0; i < 32; ++i) digest[i] ^= claimed[i];
  }
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, digest, sizeof digest, secret_key.data());
  return cbor::Value::map({{t("data"), cbor::Value::bytes(data)},
                           {t("uid"), cbor::Value::bytes(uid)},
                           {t("signerId"), cbor::Value::bytes(signer_id)},
                           {t("sign"), cbor::Value::bytes(signature)}});
}

Bytes TestIdentity::publish_claim(std::int64_t timestamp) const {
  return encoded(cbor::Value::map({{t("uid"), cbor::Value::bytes(uid)}, {t("timestamp"), cbor::Value::integer(timestamp)}}));
}

// Static because this claim carries no uid: the identity is named by the request's first argument
// and proven by the signature.
Bytes TestIdentity::unpublish_claim(std::int64_t timestamp) {
  return encoded(cbor::Value::map(
      {{t("op"), t("directory.unpublish")}, {t("timestamp"), cbor::Value::integer(timestamp)}}));
}

}  // namespace velk::directory_server::testing
