// Buffers for key material that are overwritten with zeros before their
// memory is released, whatever road the owner leaves by.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace velk::keyslots {

// Overwrites `bytes` in a way the compiler may not drop.
void wipe(std::span<std::byte> bytes);

// A fixed 32-byte key (master key, KEK, derived key, seed). Copies are
// explicit (copy()) so that every copy is deliberate and wiped in turn.
class Key32 {
 public:
  static constexpr std::size_t kSize = 32;

  Key32() = default;
  explicit Key32(std::span<const std::byte, kSize> bytes);
  ~Key32() { wipe(bytes_); }
  Key32(Key32&& other) noexcept;
  Key32& operator=(Key32&& other) noexcept;
  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;

  Key32 copy() const { return Key32(std::span<const std::byte, kSize>(bytes_)); }

  std::span<std::byte, kSize> span() { return bytes_; }
  std::span<const std::byte, kSize> span() const { return bytes_; }
  const unsigned char* data() const {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes_.data()); }

 private:
  std::array<std::byte, kSize> bytes_{};
};

// A variable-length secret (an opened seed, a secret read from a keystore
// or a key file) that is wiped when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  ~SecretBytes() { wipe(bytes_); }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::size_t size() const { return bytes_.size(); }
  std::span<std::byte> span() { return bytes_; }
  std::span<const std::byte> span() const { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

}  // namespace velk::keyslots
