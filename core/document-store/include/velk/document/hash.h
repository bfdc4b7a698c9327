// Hash: a 32-byte content name (SHA-256 digest or a value of the same form).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::document {

// Why a text does not name a hash.
struct HashParseError {
  enum class Kind { WrongLength, InvalidCharacter };
  Kind kind = Kind::InvalidCharacter;
  std::size_t length = 0;  // WrongLength: the text's length in bytes

  static HashParseError wrong_length(std::size_t n) { return {Kind::WrongLength, n}; }
  static HashParseError invalid_character() { return {Kind::InvalidCharacter, 0}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const HashParseError&) const = default;
};

class Hash {
 public:
  static constexpr std::size_t kSize = 32;

  Hash() = default;  // all zero
  explicit Hash(const std::array<std::uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // A hash only from exactly 32 bytes.
  static std::optional<Hash> from_bytes(std::span<const std::uint8_t> bytes);
  // 64 hex digits of either case; the length is checked before any digit.
  static Result<Hash, HashParseError> from_hex(std::string_view text);

  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }

  std::string hex() const;    // display: 64 lower-case digits
  std::string debug() const;  // "Hash(<hex>)"

  auto operator<=>(const Hash&) const = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

// SHA-256 of the bytes.
Hash sha256_digest(std::span<const std::uint8_t> bytes);

}  // namespace velk::document
