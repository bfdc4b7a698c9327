// Exact-size encoding of a Value: one pass measures, the caller sizes the
// output once, a second pass writes with no bounds or growth checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velk/cbor/value.h"

namespace velk::cbor::detail {

// Adds the encoded size of `v` to `n` (the same in any entry order); false
// when an integer lies outside -2^64 .. 2^64-1.
bool add_encoded_size(const Value& v, size_t& n);

// Write `v` at `p`, which has room for its encoded size, and return the
// position after it. Every integer must be in range (add_encoded_size
// checked). put_value keeps entries as held; put_canonical writes every map
// in canonical key order without touching `v`.
uint8_t* put_value(uint8_t* p, const Value& v);
uint8_t* put_canonical(uint8_t* p, const Value& v);

// Writes the given entries (key, value, ...) in canonical key order; the map
// head is the caller's.
uint8_t* put_canonical_entries(uint8_t* p, const Entry* const* entries, size_t n);

}  // namespace velk::cbor::detail
