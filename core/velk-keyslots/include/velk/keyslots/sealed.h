// At-rest keys derived from the vault master key, and sealed blobs: small
// secrets encrypted under such a key, with associated data that is checked
// but not stored. Derived keys are computed per call and never cached.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/keyslots/errors.h"
#include "velk/keyslots/secret_bytes.h"

namespace velk::keyslots {

// HKDF-SHA-256 (empty salt, info "velk-at-rest-v1:" + label), 32 bytes.
Key32 derive_key(std::span<const std::byte, 32> master, std::span<const std::byte> label);
Key32 derive_key(std::span<const std::byte, 32> master, std::string_view label);

// A database key in the engine's raw-key form: x'<64 lower-case hex>'.
std::string raw_key_literal(const Key32& key);

// Nonce | ciphertext | tag (plaintext + 40 bytes). Only a failing random
// source stops it (see fill_random).
std::vector<std::byte> seal(std::span<const std::byte, 32> master, std::string_view label,
                            std::span<const std::byte> aad,
                            std::span<const std::byte> plaintext);

// The plaintext, or KeySlotError::Invalid "sealed blob too short" (under 40
// bytes), or KeySlotError::WrongSecret (any other failure to authenticate).
// The caller wipes secret plaintext when done with it.
Result<SecretBytes, KeySlotError> open_sealed(std::span<const std::byte, 32> master,
                                              std::string_view label,
                                              std::span<const std::byte> aad,
                                              std::span<const std::byte> blob);

}  // namespace velk::keyslots
