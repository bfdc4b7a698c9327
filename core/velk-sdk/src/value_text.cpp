/*
 * Words a CBOR value for decoding errors, recursing through tags to the value inside; integers
 * need care because they can exceed 64 bits.
 */
#include "value_text.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace velk::sdk {

namespace {

std::string integer_text(cbor::Integer v) {
  if (v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max()) {
    return fmt::format("integer `{}`", static_cast<int64_t>(v));
  }
  // Values above the signed range still print if they fit unsigned, up to 2^64 - 1; -2^63 - 1 fits
  // neither and becomes "large integer".
  if (v >= 0 && v <= std::numeric_limits<uint64_t>::max()) {
    return fmt::format("integer `{}`", static_cast<uint64_t>(v));
  }
  return "large integer";
}

}  // namespace

std::string unexpected_text(const cbor::Value& v) {
  using K = cbor::Value::Kind;
  switch (v.kind()) {
    case K::Integer: return integer_text(v.as_integer());
    case K::Bytes: return "byte array";
    case K::Float: return fmt::format("floating point `{}`", v.as_float());
    case K::Text: return fmt::format("string \"{}\"", v.as_text());
    case K::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case K::Null: return "null";
    case K::Tag: return unexpected_text(v.as_tag().inner());
    case K::Array: return "sequence";
    case K::Map: return "map";
  }
  return "value";
}

}  // namespace velk::sdk
