// Short builders for CBOR values and documents in the model's tests.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/hex.h"

namespace velk::document::testing {

inline cbor::Value T(std::string s) { return cbor::Value::text(std::move(s)); }
// The integer type is wider than 64 bits, so tests can pass 2^64 to get just outside the range.
inline cbor::Value I(cbor::Integer i) { return cbor::Value::integer(i); }
inline cbor::Value F(double d) { return cbor::Value::floating(d); }
inline cbor::Value Bool(bool b) { return cbor::Value::boolean(b); }
inline cbor::Value B(Bytes b) { return cbor::Value::bytes(std::move(b)); }
inline cbor::Value A(std::initializer_list<cbor::Value> items) { return cbor::Value::array(items); }

// A map with text keys, in the order given (keys may repeat).
inline cbor::Value M(std::initializer_list<std::pair<std::string, cbor::Value>> entries) {
  cbor::Map m;
  // Appends without looking for the key, which is how tests get maps with duplicates.
  for (const auto& [k, v] : entries) m.emplace_back(T(k), v);
  return cbor::Value::map(std::move(m));
}

inline Document D(std::initializer_list<std::pair<std::string, cbor::Value>> entries) {
  // M gives a map in any case, which is the one shape from_value asks for here.
  return Document::from_value(M(entries)).value();
}

// The parentheses matter: with braces this would be a list of the two values n and b.
inline Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

inline Bytes unhex(std::string_view hex) {
  Bytes out;
  // Reads two digits at a time, high half first: "1b" gives 1 << 4 | 11 = 27. A single digit left
  // at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(hex_digit_value(hex[i]) << 4 | hex_digit_value(hex[i + 1])));
  }
  return out;
}

// 32 bytes is the length of a hash, so the result can be dereferenced. H(0) is the all-zero hash.
inline Hash H(std::uint8_t fill) { return *Hash::from_bytes(repeat(fill, 32)); }

}  // namespace velk::document::testing
