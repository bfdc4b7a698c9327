// Signer keys, the signature rule, fingerprints, and the genesis document and
// creation claim of a new identity (whose SHA-256 is its uid).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velk/core/identity/identity.h"
#include "velk/core/identity/store_env.h"

inline constexpr size_t kVelkFingerprintSize = 10;  // "ABCD-EFGH" and a NUL

struct velk_signer_key {
  uint8_t signer_id[32] = {};  // SHA-256 of the public key
  uint8_t public_key[32] = {};
  uint8_t has_private_key = 0;
  uint8_t private_key[64] = {};
  char name[kVelkNameSize] = {};
};

void velk_sha256(const uint8_t* data, size_t length, uint8_t out[32]);
void velk_signer_id(const uint8_t public_key[32], uint8_t out[32]);
void velk_fingerprint(const uint8_t input[32], char out[kVelkFingerprintSize]);
// A signer's check code, the one owners compare ("ABCD-EFGH"): the first
// five bytes of its signer id in base 32, which is the fingerprint of its
// public key. The core's log names every signer by it.
std::string velk_check_code(const uint8_t signer_id[32]);

// A new key pair from 32 random bytes of env.random: 0, or -1 when the
// random source fails (the output is then zeroed).
int velk_signer_create(const velk_store_env& env, velk_signer_key* out, const char* name);
velk_signer_key velk_signer_key_from(const velk_signer& signer);

inline constexpr int kVelkSignOk = 0;
inline constexpr int kVelkSignInvalid = 1;
inline constexpr int kVelkSignNoPrivateKey = 3;
inline constexpr int kVelkSignNoData = 4;

// Ed25519 over SHA-256(data), XOR SHA-256(claim) when a claim of length > 0
// is given. 0; 3 without private key; 4 without data.
int velk_sign_document(const velk_signer_key& key, const uint8_t* data, size_t length,
                       const uint8_t* claim, size_t claim_length, uint8_t signature[64]);
// 0 valid, 1 invalid, 4 without data.
int velk_verify_document(const velk_signer_key& key, const uint8_t* data, size_t length,
                         const uint8_t* claim, size_t claim_length,
                         const uint8_t signature[64]);

// Definite-length, fixed key order: these bytes are hashed into the uid.
std::vector<uint8_t> velk_genesis_document(const char* name, uint64_t time_ms,
                                           const uint8_t public_key[32],
                                           const uint8_t signer_id[32]);
std::vector<uint8_t> velk_creation_claim(uint64_t time_ms);

// The public key of the first signer of a genesis document: the last entry of
// signers[0] whose text key begins with "pubkey" and holds 32 bytes.
enum class velk_genesis_read { ok, no_signers, not_array, first_not_map, no_pubkey };
velk_genesis_read velk_genesis_public_key(const uint8_t* document, size_t length,
                                          uint8_t public_key[32]);
