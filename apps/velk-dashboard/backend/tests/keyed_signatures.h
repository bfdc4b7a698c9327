// Signatures checked as on a device: the store hands each one to the
// backend's verify responder (responder_verifier.h), and the responder asks
// the core to check it against the key it names. The core here checks a
// stand-in for Ed25519: a key's signature of an entry is a digest of the key
// and the entry's hash, which only that key gives.
#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "verify_raw_core.h"

namespace velk::dashboard::testing {

inline Bytes keyed_signature(const Bytes& key, const document::Hash& hash) {
  Bytes in = key;
  in.insert(in.end(), hash.bytes().begin(), hash.bytes().end());
  const document::Hash digest = document::sha256_digest(in);
  Bytes out(digest.bytes().begin(), digest.bytes().end());
  out.insert(out.end(), digest.bytes().begin(), digest.bytes().end());
  return out;
}

// The identity `uid`'s signature of `item` naming the signer `id`, made
// with `key` (whose hash `id` may or may not be).
inline document::Signature signature_by(const Bytes& uid, const document::SyncItem& item, const Bytes& id,
                                        const Bytes& key) {
  return document::Signature{uid, "ed25519", keyed_signature(key, item.hash), id, std::nullopt};
}

// `item` signed by signer n alone, with its own key.
inline document::SyncItem signed_by(document::SyncItem item, const Bytes& uid, std::uint8_t n) {
  item.signatures = std::vector<document::Signature>{signature_by(uid, item, signer_id(n), signer_key(n))};
  return item;
}

inline bool keyed_valid(const Bytes& key, const Bytes& hash, const Bytes& sign, const Bytes&) {
  const auto digest = document::Hash::from_bytes(hash);
  return digest && sign == keyed_signature(key, *digest);
}

// A core that checks keyed signatures.
class KeyCheckingCore final : public VerifyRawCore {
 public:
  KeyCheckingCore() : VerifyRawCore(&keyed_valid) {}
};

inline std::shared_ptr<ResponderVerifier> keyed_verifier(document::DocumentStore& store) {
  return verifier_answered_by<KeyCheckingCore>(store);
}

// Has `log`'s store check every signature it takes from now on.
inline void check_signatures(const IdentityLog& log) { log.store->verifier = keyed_verifier(*log.store); }

}  // namespace velk::dashboard::testing
