// Lenient reading of CBOR records (the vault's files): tags skipped, maps of
// either length, keys in any order, unknown keys skipped. Failures are texts
// in the codec's words ("missing field `kind`", "invalid type: string,
// expected map", ...), which the callers wrap in their own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/reader.h"

namespace velk::keyslots::detail {

using cbor::Cursor;
using Fault = std::string;

// The item under any tags in front of it.
Result<Cursor, Fault> untag(const Cursor& at);

// Words for the item found, as the "invalid type" texts show them.
std::string describe(const Cursor& at);

std::string invalid_type(const Cursor& at, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// Calls `entry(key, value)` for every entry of the map at `at` (tags skipped;
// "invalid type: ..., expected map" otherwise). Keys must be definite text or
// byte strings of at most 4096 bytes. The value cursor is a copy: the walk
// skips the value afterwards whatever the callback read.
Result<void, Fault> for_each_entry(
    const Cursor& at, const std::function<Result<void, Fault>(std::string_view, const Cursor&)>& entry);

// The elements of the array at `at` (tags skipped), definite or indefinite.
Result<void, Fault> for_each_element(const Cursor& at,
                                     const std::function<Result<void, Fault>(const Cursor&)>& element);

// An unsigned integer that fits in 32 bits.
Result<uint32_t, Fault> read_u32(const Cursor& at);
// A text string (definite or chunked).
Result<std::string, Fault> read_text(const Cursor& at);

struct BytesRules {
  bool allow_indefinite = false;   // chunks joined
  bool allow_int_array = false;    // an array of integers 0..255
  std::size_t exact_size = 0;      // 0: any length; else "invalid length"
};
Result<std::vector<std::byte>, Fault> read_bytes(const Cursor& at, BytesRules rules);

// A fault of the CBOR reader itself (malformed, truncated, too deep).
std::string reader_fault(const cbor::ReadError& e);

// Marks a field as seen; the duplicate-field fault on the second time.
Result<void, Fault> first_time(bool& seen, std::string_view name);

}  // namespace velk::keyslots::detail
