#include "certificate_proof.h"

#include <cstring>

#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"

namespace {

// The first signer's key of an included genesis; nullopt without a genesis.
// false when a genesis is there but is not the uid's.
bool read_genesis_signer(std::span<const uint8_t> data, const uint8_t uid[32], std::optional<velk_id32>* out) {
  auto root = velk_walk::root(data.data(), data.size());
  auto genesis = root ? velk_walk::get(*root, "genesis") : std::nullopt;
  if (!genesis) return true;
  auto document = velk_walk::bytes(*genesis);
  if (!document) return false;
  uint8_t digest[32];
  velk_sha256(document->data(), document->size(), digest);
  if (std::memcmp(digest, uid, 32) != 0) return false;
  auto genesis_root = velk_walk::root(document->data(), document->size());
  auto signers = genesis_root ? velk_walk::get(*genesis_root, "signers") : std::nullopt;
  auto first = signers ? velk_walk::first_element(*signers) : std::nullopt;
  auto key = first ? velk_walk::get(*first, "pubkey") : std::nullopt;
  velk_id32 found{};
  if (key && velk_walk::bytes_exact(*key, found.data(), 32)) *out = found;
  return true;
}

}  // namespace

std::optional<velk_certificate_proof> velk_certificate_prove(const velk_connection* conn,
                                                             const velk::cbor::Cursor& cert,
                                                             std::span<const uint8_t> data,
                                                             const velk_identity& identity) {
  velk_certificate_proof proof;
  if (!read_genesis_signer(data, identity.uid, &proof.genesis_signer)) return std::nullopt;
  auto signatures = velk_walk::get(cert, "signatures");
  auto first = signatures ? velk_walk::first_element(*signatures) : std::nullopt;
  if (!first) return std::nullopt;
  uint8_t signer_id[32], signature[64];
  auto id_value = velk_walk::get(*first, "uid");
  auto sign_value = velk_walk::get(*first, "sign");
  if (!id_value || !sign_value || !velk_walk::bytes_exact(*id_value, signer_id, 32) ||
      !velk_walk::bytes_exact(*sign_value, signature, 64)) {
    return std::nullopt;
  }
  if (std::memcmp(signer_id, conn->rsid.data(), 32) != 0) return std::nullopt;
  const velk_signer* signer = nullptr;
  for (int i = 0; i < identity.signer_count && signer == nullptr; ++i) {
    uint8_t id[32];
    velk_signer_id(identity.signers[i].public_key, id);
    if (std::memcmp(id, signer_id, 32) == 0) signer = &identity.signers[i];
  }
  if (signer == nullptr) return std::nullopt;
  if (ed25519_verify(signature, data.data(), data.size(), signer->public_key) != 1) return std::nullopt;
  if (!velk_link_proven_by(conn, signer->public_key)) return std::nullopt;
  proof.signer = *signer;
  return proof;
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

void velk_identity_keep_proven(velk_identity* identity, const velk_certificate_proof& proof) {
  velk_signer genesis{};
  bool add_genesis = proof.genesis_signer &&
                     std::memcmp(proof.genesis_signer->data(), proof.signer.public_key, 32) != 0;
  if (add_genesis) {
    std::memcpy(genesis.public_key, proof.genesis_signer->data(), 32);
    for (int i = 0; i < identity->signer_count; ++i) {
      if (std::memcmp(identity->signers[i].public_key, genesis.public_key, 32) == 0) {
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
  for (int i = 0; i < identity.signer_count; ++i) {
    if (std::memcmp(identity.signers[i].public_key, key, 32) == 0) return true;
  }
  return false;
}
