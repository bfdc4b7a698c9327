// Short builders for CBOR values in test tables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_printers.h"
#include "velk/cbor/value.h"

namespace velk::document::testing {

using cbor::Value;

inline Value T(std::string s) { return Value::text(std::move(s)); }
inline Value I(std::int64_t n) { return Value::integer(n); }
inline Value F(double d) { return Value::floating(d); }
inline Value Bool(bool b) { return Value::boolean(b); }
inline Value Null() { return Value::null(); }
inline Value B(std::initializer_list<std::uint8_t> bytes) { return Value::bytes(cbor::ByteString(bytes)); }
inline Value A(std::initializer_list<Value> items = {}) { return Value::array(cbor::Array(items)); }
// A map with text keys, entries in the order given.
inline Value M(std::initializer_list<std::pair<std::string, Value>> entries = {}) {
  cbor::Map m;
  for (const auto& [k, v] : entries) m.emplace_back(Value::text(k), v);
  return Value::map(std::move(m));
}
// A map whose keys may be of any kind.
inline Value MK(std::initializer_list<std::pair<Value, Value>> entries) {
  return Value::map(cbor::Map(entries.begin(), entries.end()));
}

}  // namespace velk::document::testing
