/*
 * Makes Hash values from raw bytes, from hex text or by taking a SHA-256 digest, and writes them
 * back as hex. Parsing reports a wrong length or a bad character as a HashParseError.
 */
#include "velk/document/hash.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "velk/document/hex.h"

namespace velk::document {

std::string HashParseError::display() const {
  if (kind == Kind::WrongLength) return fmt::format("hex string must be 64 chars, got {}", length);
  return "invalid hex character";
}

std::string HashParseError::debug() const {
  if (kind == Kind::WrongLength) return fmt::format("WrongLength({})", length);
  return "InvalidCharacter";
}

std::optional<Hash> Hash::from_bytes(std::span<const std::uint8_t> bytes) {
  // Must come before the copy, which would write past bytes_ if the input were longer.
  if (bytes.size() != kSize) return std::nullopt;
  Hash h;
  std::copy(bytes.begin(), bytes.end(), h.bytes_.begin());
  return h;
}

Result<Hash, HashParseError> Hash::from_hex(std::string_view text) {
  // The length is judged before any character, so a short text of garbage
  // still reports its length.
  if (text.size() != 2 * kSize) return err(HashParseError::wrong_length(text.size()));
  Hash h;
  for (std::size_t i = 0; i < kSize; ++i) {
    // Two characters make one byte, high digit first: "a7" gives (10 << 4) | 7 = 167. Upper case
    // is accepted too, and hex() writes it back in lower case.
    int hi = hex_digit_value(text[2 * i]);
    int lo = hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return err(HashParseError::invalid_character());
    h.bytes_[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return h;
}

std::string Hash::hex() const { return hex_encode(bytes_); }

std::string Hash::debug() const { return fmt::format("Hash({})", hex()); }

Hash sha256_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, Hash::kSize> out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return Hash(out);
}

}  // namespace velk::document
