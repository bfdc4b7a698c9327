// Exported identities and signed certificates as a peer may forge them:
// any uid, any signer list, signed by any key.
#pragma once

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "test_peer.h"
#include "velk/core/identity/identity_keys.h"

namespace velk_test {

inline bytes filled_id(uint8_t fill) { return bytes(32, fill); }

inline bytes signer_id_of(const peer_keys& k) {
  bytes id(32);
  velk_signer_id(k.pub, id.data());
  return id;
}

inline bytes public_key_of(const peer_keys& k) { return bytes(k.pub, k.pub + 32); }

// The check code the core shows for a key.
inline std::string fingerprint_of(const peer_keys& k) {
  char text[kVelkFingerprintSize];
  velk_fingerprint(k.pub, text);
  return text;
}

// An exported identity listing `signers` in that order (a genesis document
// too, when one is given), as a contact import or a request carries it.
inline bytes exported(const bytes& uid, const std::string& name, const std::vector<const peer_keys*>& signers,
                      const bytes& genesis = {}) {
  bytes list = cb::head(4, signers.size());
  for (const peer_keys* k : signers) {
    list = cb::cat(list, cb::map({{"signerId", cb::blob(signer_id_of(*k))}, {"pubkey", cb::blob(public_key_of(*k))}}));
  }
  if (genesis.empty()) return cb::map({{"uid", cb::blob(uid)}, {"name", cb::text(name)}, {"signers", list}});
  return cb::map({{"uid", cb::blob(uid)},
                  {"name", cb::text(name)},
                  {"signers", list},
                  {"genesis", cb::blob(genesis)}});
}

inline bytes exported(const bytes& uid, const std::string& name, const peer_keys& k, const bytes& genesis = {}) {
  return exported(uid, name, std::vector<const peer_keys*>{&k}, genesis);
}

// {data, meta, signatures: [{uid: signer id of `named`, sign}]}, signed by `signer`.
inline bytes certificate(const bytes& data, const peer_keys& named, const peer_keys& signer,
                         const bytes& meta = bytes{0xA0}) {
  uint8_t sig[64];
  ed25519_sign(sig, data.data(), data.size(), signer.priv);
  return cb::map({{"data", cb::blob(data)},
                  {"meta", cb::blob(meta)},
                  {"signatures", cb::array({cb::map({{"uid", cb::blob(signer_id_of(named))},
                                                     {"sign", cb::blob(bytes(sig, sig + 64))}})})}});
}

}  // namespace velk_test
