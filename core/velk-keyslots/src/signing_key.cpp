/*
 * Builds an Ed25519 key pair from a 32-byte seed and derives the app id as the SHA-256 of the
 * public key. The seed is what is kept; the expanded secret key is wiped.
 */
#include "velk/keyslots/signing_key.h"

#include <sodium.h>

#include "velk/keyslots/random.h"

namespace velk::keyslots {

SigningKey SigningKey::from_seed(Key32 seed) {
  SigningKey k;
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()), secret,
                           seed.data());
  sodium_memzero(secret, sizeof secret);
  // Moved last, since the move wipes the Key32 that the keypair call reads.
  k.seed = std::move(seed);
  return k;
}

SigningKey SigningKey::generate() { return from_seed(random_key()); }

std::array<std::byte, 32> SigningKey::app_id() const {
  std::array<std::byte, 32> id;
  crypto_hash_sha256(reinterpret_cast<unsigned char*>(id.data()),
                     reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size());
  return id;
}

std::string SigningKey::short_app_id() const {
  static const char* digits = "0123456789abcdef";
  auto id = app_id();
  std::string s;
  // Six bytes give twelve hex digits.
  for (int i = 0; i < 6; ++i) {
    s += digits[std::to_integer<unsigned>(id[i]) >> 4];
    s += digits[std::to_integer<unsigned>(id[i]) & 15];
  }
  return s;
}

}  // namespace velk::keyslots
