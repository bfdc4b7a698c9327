// Canonical CBOR: the one byte form of a value that is hashed and signed.
// Map entries are ordered by the bytewise order of their encoded keys
// (RFC 8949 section 4.2.1), stably, keeping repeated keys; everything is
// written in preferred serialisation with definite lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"

namespace velk::cbor {

// Largest canonical encoding accepted: 16 MiB.
inline constexpr size_t kMaxCanonicalSize = 16777216;

// Bytewise key order: the first differing byte decides (unsigned); a prefix
// sorts before the longer encoding.
bool key_bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Sorts every map (in tags, arrays and map values too) by key_bytes_less of
// its canonical keys; stable, drops nothing, keeps array order.
Value canonicalize(Value v);

struct CanonicalError {
  enum class Kind : uint8_t {
    Encode,     // the writer failed (an integer outside the model's range)
    Oversized,  // the encoding is longer than the limit
  };
  Kind kind;
  std::string message;  // Encode: the writer's text
  size_t size = 0;      // Oversized: the encoded length
};

// Canonical encoding of `v` (left unchanged); Oversized (with the length) when it
// exceeds `limit` bytes. Exactly `limit` bytes is accepted.
Result<std::vector<uint8_t>, CanonicalError> to_canonical_cbor(
    const Value& v, size_t limit = kMaxCanonicalSize);

// to_canonical_cbor of the map holding these entries in this order, without
// building that map: for callers that encode a selection of a map's entries.
Result<std::vector<uint8_t>, CanonicalError> to_canonical_cbor_map(
    std::span<const Entry* const> entries, size_t limit = kMaxCanonicalSize);

}  // namespace velk::cbor
