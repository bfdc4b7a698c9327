/*
 * Clears secrets with sodium_memzero, which the compiler may not optimise away, and makes moves
 * leave no copy in the source.
 */
#include "velk/keyslots/secret_bytes.h"

#include <sodium.h>

#include <algorithm>

namespace velk::keyslots {

void wipe(std::span<std::byte> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

Key32::Key32(std::span<const std::byte, kSize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

Key32::Key32(Key32&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_); }

Key32& Key32::operator=(Key32&& other) noexcept {
  // Without this check a self-move would wipe the key.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_);
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The vector move would free the old bytes uncleared.
    wipe(bytes_);
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

}  // namespace velk::keyslots
