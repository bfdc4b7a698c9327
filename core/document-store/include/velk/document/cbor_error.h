// CborError: failure of the store's canonical encoding or of reading CBOR.
#pragma once

#include <cstddef>
#include <string>

namespace velk::document {

// Largest canonical encoding the store accepts (16 MiB); exactly this many
// bytes is still accepted.
inline constexpr std::size_t kMaxCanonicalSize = 16777216;

struct CborError {
  enum class Kind { Serialize, Encode, Decode, Oversized };
  Kind kind = Kind::Encode;
  std::string text;      // Serialize, Encode, Decode
  std::size_t size = 0;  // Oversized: the encoded length

  static CborError serialize(std::string t) { return {Kind::Serialize, std::move(t), 0}; }
  static CborError encode(std::string t) { return {Kind::Encode, std::move(t), 0}; }
  static CborError decode(std::string t) { return {Kind::Decode, std::move(t), 0}; }
  static CborError oversized(std::size_t n) { return {Kind::Oversized, {}, n}; }

  std::string display() const;
  std::string debug() const;
  bool operator==(const CborError&) const = default;
};

}  // namespace velk::document
