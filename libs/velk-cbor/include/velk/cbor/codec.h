// Encoding a Value (RFC 8949 preferred serialisation, definite lengths only,
// entries in the order held) and decoding one item into a Value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/reader.h"
#include "velk/cbor/value.h"
#include "velk/cbor/writer.h"

namespace velk::cbor {

// Writes `v` through `w` (shortest heads, shortest exact floats, definite
// lengths). Fails only with the writer's error: a full fixed buffer or an
// integer outside -2^64 .. 2^64-1.
bool encode_to(const Value& v, Writer& w);

// Length of encode(v) (and of its canonical form: order does not change it);
// IntegerOutOfRange for an integer outside -2^64 .. 2^64-1.
Result<size_t, WriteError> encoded_size(const Value& v);

// Encoding of `v` in a buffer sized once by encoded_size; the error is the
// writer's text.
Result<std::vector<uint8_t>, std::string> encode(const Value& v);

// Encoding of a map key for ordering; nothing inside it is reordered.
std::vector<uint8_t> encode_key_bytes(const Value& key);

struct DecodeOptions {
  unsigned max_depth = kDefaultMaxDepth;  // containers and tags
};

// Decodes the first item of `in`; bytes after it are ignored. Fails on
// malformed or truncated input, nesting beyond the bound, text that is not
// UTF-8, and items outside the value model (undefined and other simple
// values). The error's message() describes the failure.
Result<Value, ReadError> decode(std::span<const uint8_t> in, DecodeOptions options = {});

}  // namespace velk::cbor
