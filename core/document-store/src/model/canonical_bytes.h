// Canonical bytes of a selection of a map's entries, for the content hash:
// the entries are encoded where they are instead of being copied into a
// new map first.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/cbor_error.h"

namespace velk::document {

// The same bytes and errors as to_canonical_cbor of the map holding
// `entries` in this order.
Result<std::vector<std::uint8_t>, CborError> canonical_map_bytes(
    std::span<const cbor::Entry* const> entries);

}  // namespace velk::document
