// The one encryption step of the vault: XChaCha20-Poly1305 with a 24-byte
// nonce and a 32-byte key. Wraps master keys into slots and seals blobs.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "velk/base/result.h"

namespace velk::keyslots {

// Ciphertext (as long as `plaintext`) followed by the 16-byte tag.
std::vector<std::byte> wrap_master(std::span<const std::byte, 32> kek,
                                   std::span<const std::byte, 24> nonce,
                                   std::span<const std::byte> plaintext,
                                   std::span<const std::byte> aad);

// Decrypts and verifies `wrapped` into `out` (resized to wrapped - 16 bytes).
// False when the tag does not verify; `out` is then empty.
bool unwrap(std::span<const std::byte, 32> kek, std::span<const std::byte, 24> nonce,
            std::span<const std::byte> wrapped, std::span<const std::byte> aad,
            std::vector<std::byte>& out);

}  // namespace velk::keyslots
