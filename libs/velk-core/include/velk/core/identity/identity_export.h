// The portable forms of an identity: the exported identity (public part:
// uid, name, signer public keys, hosts) and the signed certificate that wraps
// one with a meta block and a signature by one of the identity's signers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/signer_proof_format.h"

inline constexpr size_t kVelkCertExportSize = 2048;  // exports held in a certificate
inline constexpr size_t kVelkMaxMetaSize = 1024;
inline constexpr uint8_t kVelkEmptyMap = 0xA0;

// Writes the exported identity of a stored identity: 0, or -1 (absent, or it
// does not fit; then *out_length is 0).
int velk_identity_export(velk_identity_db* db, const uint8_t* uid, uint8_t* out,
                         size_t capacity, size_t* out_length);
// The same for a record that need not be stored.
int velk_identity_export_record(const velk_identity& record, uint8_t* out, size_t capacity,
                                size_t* out_length);
// Parses an exported identity into a fresh record (no private keys): 0 or -1.
int velk_identity_from_cbor(const uint8_t* bytes, size_t length, velk_identity* out);
// Builds a signed certificate of a local identity into buffer[0..*capacity);
// on success *capacity becomes its length. 0, or 1 (logged). An identity
// held with its genesis adds the proof of its signer (signer_proof_format.h).
inline constexpr size_t kVelkCertSize = 3072 + velk_signer_proof::kMaxProofSize;
int velk_identity_build_cert(velk_identity_db* db, const uint8_t* uid, const uint8_t* meta,
                             size_t meta_length, uint8_t* buffer, size_t* capacity);
// Reads uid and the first signer's public key from a certificate or from a
// bare exported identity: 1 when a uid was read, else 0.
int velk_cert_read_uid(const uint8_t* bytes, size_t length, uint8_t uid[32],
                       uint8_t public_key[32]);
// The identity name a certificate (or a bare exported identity) gives, into
// `name`; false when it gives none that fits.
bool velk_cert_read_name(const uint8_t* bytes, size_t length, char name[kVelkNameSize]);
// The 32-byte signer public keys a certificate (or a bare exported
// identity) lists, in its order; others are skipped.
std::vector<velk_id32> velk_cert_signer_keys(const uint8_t* bytes, size_t length);
