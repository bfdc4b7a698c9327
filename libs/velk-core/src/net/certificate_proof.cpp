/*
 * Establishes that the far end of a link is a signer of the uid it claims, and stores what was
 * established. velk_certificate_prove ties one key to three things in turn: the certificate's
 * signature, the link's own signature and the signer proof for the uid. Only when all three hold
 * does it return a proof, which velk_identity_keep_proven then uses to replace the identity's
 * signer list.
 */
#include "certificate_proof.h"

#include <cstring>

#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/core/identity/signer_proof_format.h"

// An early return leaves the result without a proof. unproven_signer is set only when the key has
// signed both certificate and link but the signer proof fails, so a caller can tell that case from
// the others.
velk_certificate_check velk_certificate_prove(const velk_connection* conn, const velk::cbor::Cursor& cert,
                                              std::span<const uint8_t> data, const velk_identity& identity) {
  velk_certificate_check check;
  auto signatures = velk_walk::get(cert, "signatures");
  auto first = signatures ? velk_walk::first_element(*signatures) : std::nullopt;
  if (!first) return check;
  uint8_t signer_id[32], signature[64];
  auto id_value = velk_walk::get(*first, "uid");
  auto sign_value = velk_walk::get(*first, "sign");
  if (!id_value || !sign_value || !velk_walk::bytes_exact(*id_value, signer_id, 32) ||
      !velk_walk::bytes_exact(*sign_value, signature, 64)) {
    return check;
  }
  // The certificate's first signature must come from the signer this link names, not from another
  // signer of the same identity.
  if (std::memcmp(signer_id, conn->rsid.data(), 32) != 0) return check;
  const velk_signer* signer = nullptr;
  for (int i = 0; i < identity.signer_count && signer == nullptr; ++i) {
    uint8_t id[32];
    velk_signer_id(identity.signers[i].public_key, id);
    if (std::memcmp(id, signer_id, 32) == 0) signer = &identity.signers[i];
  }
  if (signer == nullptr) return check;
  if (ed25519_verify(signature, data.data(), data.size(), signer->public_key) != 1) return check;
  if (!velk_link_proven_by(conn, signer->public_key)) return check;
  // The key signed this link; whether it is a signer of the uid it claims
  // is for the proof to say.
  auto proof_value = velk_walk::get(cert, velk_signer_proof::kProof);
  auto proof_bytes = proof_value ? velk_walk::raw_item(*proof_value) : std::nullopt;
  // A missing proof is passed on as an empty span, so its refusal also comes from the verdict.
  velk_proof_check proven =
      velk_prove_signer(identity.uid, signer->public_key, proof_bytes.value_or(std::span<const uint8_t>{}));
  if (proven.verdict != velk_proof_verdict::proven) {
    check.unproven_signer = velk_proof_refusal(proven.verdict);
    return check;
  }
  velk_certificate_proof proof;
  proof.signer = *signer;
  proof.genesis_signer = proven.genesis_signer;
  auto genesis = velk_walk::bytes(*velk_walk::get(*proof_value, velk_signer_proof::kGenesis));
  proof.genesis.assign(genesis->begin(), genesis->end());
  check.proof = std::move(proof);
  return check;
}

bool velk_link_proven_by(const velk_connection* conn, const uint8_t key[32]) {
  uint8_t id[32];
  velk_signer_id(key, id);
  if (std::memcmp(id, conn->rsid.data(), 32) != 0) return false;
  // The requester signed the client hash, the answering core the server hash.
  const auto& hash = conn->outgoing ? conn->server_hash : conn->client_hash;
  return conn->peer_signature_present &&
         ed25519_verify(conn->peer_signature.data(), hash.data(), hash.size(), key) == 1;
}

// Leaves one or two signers: the proven one first, then the genesis signer if its key differs.
// Signers that were merely claimed are dropped.
void velk_identity_keep_proven(velk_identity* identity, const velk_certificate_proof& proof) {
  velk_signer genesis{};
  bool add_genesis = proof.genesis_signer &&
                     std::memcmp(proof.genesis_signer->data(), proof.signer.public_key, 32) != 0;
  if (add_genesis) {
    std::memcpy(genesis.public_key, proof.genesis_signer->data(), 32);
    for (int i = 0; i < identity->signer_count; ++i) {
      if (std::memcmp(identity->signers[i].public_key, genesis.public_key, 32) == 0) {
        // The proof brings only the genesis key, so its name is taken from the old list, which has
        // to happen before the list is wiped below.
        std::memcpy(genesis.name, identity->signers[i].name, sizeof genesis.name);
      }
    }
  }
  for (velk_signer& s : identity->signers) s = velk_signer{};
  identity->signers[0] = proof.signer;
  identity->signer_count = 1;
  if (add_genesis) identity->signers[identity->signer_count++] = genesis;
}

bool velk_identity_holds_key(const velk_identity& identity, const uint8_t key[32]) {
  // Only the first signer_count entries count; the slots after them hold no signer.
  for (int i = 0; i < identity.signer_count; ++i) {
    if (std::memcmp(identity.signers[i].public_key, key, 32) == 0) return true;
  }
  return false;
}
