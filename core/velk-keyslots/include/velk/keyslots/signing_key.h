// The app's Ed25519 credential in memory: seed and public key.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "velk/keyslots/secret_bytes.h"

namespace velk::keyslots {

struct SigningKey {
  Key32 seed;  // wiped when released
  std::array<std::byte, 32> public_key{};

  // Public key of `seed` (RFC 8032).
  static SigningKey from_seed(Key32 seed);
  // A fresh key pair from the secure random source.
  static SigningKey generate();

  // SHA-256 of the public key: the app's id at the core.
  std::array<std::byte, 32> app_id() const;
  // The first 6 bytes of the app id as 12 lower-case hex digits.
  std::string short_app_id() const;
};

}  // namespace velk::keyslots
