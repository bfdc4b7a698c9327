// Identity-document entries as a device writes them into a proof
// (signer_proof_format.h): an edit of the identity, signed by one of its
// signers with the edit claim, and the updates that change its signer list.
// Each field can be set apart from the honest value, to forge one.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "app/support/cbor_build.h"
#include "velk/core/identity/identity_keys.h"

namespace velk_test {

using entry_bytes = std::vector<uint8_t>;

struct entry_key {
  const uint8_t* pub;   // 32 bytes
  const uint8_t* priv;  // 64 bytes
};

inline entry_bytes signer_id_bytes(const uint8_t* pub) {
  entry_bytes id(32);
  velk_signer_id(pub, id.data());
  return id;
}

// {"$push": {"signers": {"signerId", "pubkey"}}}, or $pull by signerId.
inline entry_bytes push_signer(const uint8_t* pub) {
  return cb::map({{"$push", cb::map({{"signers", cb::map({{"signerId", cb::blob(signer_id_bytes(pub))},
                                                          {"pubkey", cb::blob(entry_bytes(pub, pub + 32))}})}})}});
}
inline entry_bytes pull_signer(const uint8_t* pub) {
  return cb::map({{"$pull", cb::map({{"signers", cb::map({{"signerId", cb::blob(signer_id_bytes(pub))}})}})}});
}

struct entry_fields {
  entry_bytes uid;                     // the identity (root, writer, signature uid)
  uint64_t time = 1000;
  entry_bytes update;
  std::optional<entry_bytes> writer;   // the envelope's "uid", when not the identity
  std::optional<uint64_t> claim_time;  // when the claim names another time
  bool corrupt_signature = false;
};

// The entry as hashed, and the claim its signature is made with.
inline entry_bytes entry_envelope(const entry_fields& e) {
  return cb::map({{"root", cb::blob(e.uid)},
                  {"prev", cb::blob(e.uid)},
                  {"uid", cb::blob(e.writer.value_or(e.uid))},
                  {"time", cb::uint(e.time)},
                  {"update", e.update}});
}
inline entry_bytes entry_claim(const entry_fields& e) {
  return cb::map({{"intent", cb::text("edit")},
                  {"root", cb::blob(e.uid)},
                  {"time", cb::uint(e.claim_time.value_or(e.time))}});
}

// {"entry": the envelope, "signed": [the signature made elsewhere]}.
inline entry_bytes signed_entry(const entry_fields& e, const entry_bytes& signer_id, const entry_bytes& signature) {
  entry_bytes signed_by = cb::map({{"uid", cb::blob(e.uid)},
                                   {"algo", cb::text("ed25519")},
                                   {"sign", cb::blob(signature)},
                                   {"signerId", cb::blob(signer_id)},
                                   {"claim", cb::blob(entry_claim(e))}});
  return cb::map({{"entry", cb::blob(entry_envelope(e))}, {"signed", cb::array({signed_by})}});
}

// The same, signed here by `by`.
inline entry_bytes signer_entry(const entry_fields& e, entry_key by) {
  entry_bytes envelope = entry_envelope(e);
  entry_bytes claim = entry_claim(e);
  uint8_t hash[32];
  velk_sha256(envelope.data(), envelope.size(), hash);
  velk_signer_key key;
  std::memcpy(key.public_key, by.pub, 32);
  std::memcpy(key.private_key, by.priv, 64);
  key.has_private_key = 1;
  uint8_t signature[64];
  velk_sign_document(key, hash, 32, claim.data(), claim.size(), signature);
  if (e.corrupt_signature) signature[0] ^= 1;
  return signed_entry(e, signer_id_bytes(by.pub), entry_bytes(signature, signature + 64));
}

}  // namespace velk_test
