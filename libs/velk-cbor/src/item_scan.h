// Raw scanning steps shared by the cursor, item_length and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "velk/base/result.h"
#include "velk/cbor/reader.h"

namespace velk::cbor::detail {

Result<Head, ReadError> read_head(const uint8_t* d, size_t size, size_t pos);

// Offset just past the well-formed item at `pos`; containers and tags may
// nest `depth_left` levels.
Result<size_t, ReadError> skip_item(const uint8_t* d, size_t size, size_t pos, unsigned depth_left);

// Offset past the byte or text string whose head `h` is at `pos` (definite,
// or chunked of definite chunks of its own major type); its content is
// appended to `out` unless that is null.
Result<size_t, ReadError> scan_string(const uint8_t* d, size_t size, size_t pos, const Head& h,
                                      std::string* out);

}  // namespace velk::cbor::detail
