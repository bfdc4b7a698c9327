// Exported identities and signed certificates as a peer may forge them:
// any uid, any signer list, signed by any key.
#pragma once

#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "signer_entries.h"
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

// An exported identity listing `signers` in that order, as a contact
// import or a request carries it.
inline bytes exported(const bytes& uid, const std::string& name, const std::vector<const peer_keys*>& signers) {
  bytes list = cb::head(4, signers.size());
  for (const peer_keys* k : signers) {
    list = cb::cat(list, cb::map({{"signerId", cb::blob(signer_id_of(*k))}, {"pubkey", cb::blob(public_key_of(*k))}}));
  }
  return cb::map({{"uid", cb::blob(uid)}, {"name", cb::text(name)}, {"signers", list}});
}

inline bytes exported(const bytes& uid, const std::string& name, const peer_keys& k) {
  return exported(uid, name, std::vector<const peer_keys*>{&k});
}

// An identity's genesis document listing `first` as its signer, and the
// uid it makes (its SHA-256).
struct genesis_made {
  bytes document, uid;
};
inline genesis_made genesis_of(const std::string& name, const peer_keys& first, uint64_t time = 1) {
  genesis_made g;
  g.document = cb::map({{"name", cb::text(name)},
                        {"time", cb::uint(time)},
                        {"_type", cb::text("identity")},
                        {"signers", cb::array({cb::map({{"pubkey", cb::blob(public_key_of(first))},
                                                        {"signerId", cb::blob(signer_id_of(first))}})})}});
  g.uid.resize(32);
  velk_sha256(g.document.data(), g.document.size(), g.uid.data());
  return g;
}

// What a certificate carries to prove its signer: the genesis and the
// identity document's entries that made the signer one.
inline bytes proof_of(const bytes& genesis, const std::vector<bytes>& entries = {}) {
  bytes list = cb::head(4, entries.size());
  for (const bytes& e : entries) list = cb::cat(list, e);
  return cb::map({{"genesis", cb::blob(genesis)}, {"entries", list}});
}

// {data, meta, signatures: [{uid: signer id of `named`, sign}], proof?},
// signed by `signer`.
inline bytes certificate(const bytes& data, const peer_keys& named, const peer_keys& signer,
                         const bytes& meta = bytes{0xA0}, const bytes& proof = {}) {
  uint8_t sig[64];
  ed25519_sign(sig, data.data(), data.size(), signer.priv);
  bytes signatures = cb::array({cb::map({{"uid", cb::blob(signer_id_of(named))},
                                          {"sign", cb::blob(bytes(sig, sig + 64))}})});
  if (proof.empty()) return cb::map({{"data", cb::blob(data)}, {"meta", cb::blob(meta)}, {"signatures", signatures}});
  return cb::map({{"data", cb::blob(data)}, {"meta", cb::blob(meta)}, {"signatures", signatures}, {"proof", proof}});
}

// An exported identity with one host at `transport`.
inline bytes exported_at(const bytes& uid, const std::string& name, const peer_keys& k, const bytes& host_id,
                         const std::string& transport) {
  return cb::map({{"uid", cb::blob(uid)},
                  {"name", cb::text(name)},
                  {"signers", cb::array({cb::map({{"signerId", cb::blob(signer_id_of(k))},
                                                  {"pubkey", cb::blob(public_key_of(k))}})})},
                  {"hosts", cb::array({cb::map({{"host_id", cb::blob(host_id)},
                                                {"transports", cb::array({cb::text(transport)})}})})}});
}

// A join request's meta: {type: "join-identity", code}.
inline bytes join_meta_map(const std::string& code) {
  return cb::map({{"type", cb::text("join-identity")}, {"code", cb::text(code)}});
}

// The identity entry by which `by` made `added` a signer of `g`'s uid.
inline bytes added_by(const genesis_made& g, const peer_keys& by, const peer_keys& added) {
  entry_fields e;
  e.uid = g.uid;
  e.update = push_signer(added.pub);
  return signer_entry(e, {by.pub, by.priv});
}

}  // namespace velk_test
