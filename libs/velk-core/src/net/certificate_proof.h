// What a certificate presented on a contact-request link proves about the
// peer. Neither side knows the other's keys when such a link opens, so the
// certificate's uid and signer list are claims; only these signers count:
//   - the proving signer: named by the certificate's signature, presented in
//     the link's hello, whose key signed both the certificate's data and the
//     link's handshake hash, and which the certificate's proof shows to be a
//     signer of the uid (signer_proof.h);
//   - the first signer of the genesis that proof carries.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "../identity/cbor_walk.h"
#include "velk/core/identity/identity.h"
#include "velk/core/net/connection.h"

struct velk_certificate_proof {
  velk_signer signer;  // the proving signer (public key and name, no private key)
  std::optional<velk_id32> genesis_signer;
  std::vector<uint8_t> genesis;  // the uid's genesis document
};

struct velk_certificate_check {
  std::optional<velk_certificate_proof> proof;
  // Why there is none: the link's signer did not sign the certificate
  // (null), or the text of the proof's refusal.
  const char* unproven_signer = nullptr;
};

// `cert` is the certificate map, `data` its exported identity and `identity`
// that export parsed.
velk_certificate_check velk_certificate_prove(const velk_connection* conn, const velk::cbor::Cursor& cert,
                                              std::span<const uint8_t> data, const velk_identity& identity);

// Whether the peer of a contact-request link proved this key: the link's
// hello named its signer id and it signed the handshake hash.
bool velk_link_proven_by(const velk_connection* conn, const uint8_t key[32]);

// Cuts the identity's signers down to those proven: the proving signer
// first (its fingerprint is the one the owner compares), then the genesis's
// first signer when it is another key.
void velk_identity_keep_proven(velk_identity* identity, const velk_certificate_proof& proof);

// Whether `identity` holds a signer with this public key.
bool velk_identity_holds_key(const velk_identity& identity, const uint8_t key[32]);
