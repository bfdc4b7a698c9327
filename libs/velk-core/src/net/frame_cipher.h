// AES-128-GCM for the frames of a core-to-core link: 16-byte key, 12-byte
// nonce, no additional data, 16-byte tag. Through OpenSSL's libcrypto, whose
// aggregated AES-NI/carry-less GHASH runs an order of magnitude faster than
// mbedtls' per-block GCM here; the bytes are the same.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/net/connection.h"

// key_failed: the key or nonce could not be set up.
enum class velk_gcm_result { ok, auth_failed, key_failed, error };

// With a direction's context (made on first use): the key schedule is set up
// once per key and each frame sets only its nonce. A key that differs from
// the one the context holds sets the context up again.
// ciphertext (length bytes) and tag from plaintext; `out` may equal `in`.
velk_gcm_result velk_gcm_seal(velk_gcm_ptr& ctx, const uint8_t* key, const uint8_t* nonce, const uint8_t* in,
                              size_t length, uint8_t* out, uint8_t* tag);
// plaintext from ciphertext when the tag matches; `out` may equal `in`. On
// any failure `out` is zeroed, so no unauthenticated byte is left behind.
velk_gcm_result velk_gcm_open(velk_gcm_ptr& ctx, const uint8_t* key, const uint8_t* nonce, const uint8_t* in,
                              size_t length, const uint8_t* tag, uint8_t* out);

// One frame with a context of its own.
velk_gcm_result velk_gcm_seal(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t length,
                              uint8_t* out, uint8_t* tag);
velk_gcm_result velk_gcm_open(const uint8_t* key, const uint8_t* nonce, const uint8_t* in, size_t length,
                              const uint8_t* tag, uint8_t* out);
