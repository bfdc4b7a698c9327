// The store's use of CBOR: the canonical encoding that is hashed and signed,
// and the one reader configuration for every CBOR input of the store.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/cbor_error.h"

namespace velk::document {

// Canonical encoding of a copy of `v` (maps sorted by encoded key, shortest
// forms, definite lengths); Oversized beyond kMaxCanonicalSize bytes.
Result<std::vector<std::uint8_t>, CborError> to_canonical_cbor(const cbor::Value& v);
// The same for a value the caller gives up, which saves the copy.
Result<std::vector<std::uint8_t>, CborError> to_canonical_cbor_consuming(cbor::Value v);

// Reads the first item of `in` (nesting up to 256, later bytes ignored).
// Failure: Decode with the reader's description.
Result<cbor::Value, CborError> read_cbor(std::span<const std::uint8_t> in);

}  // namespace velk::document
