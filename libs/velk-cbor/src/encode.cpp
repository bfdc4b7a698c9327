/*
 * Serialises a Value along two paths. encode_to walks the tree through a Writer and stops at the
 * first failed write, while encode measures the tree first and then has put_value fill a buffer of
 * exactly that size.
 */
#include <string>

#include "value_emit.h"
#include "velk/cbor/codec.h"

namespace velk::cbor {

bool encode_to(const Value& v, Writer& w) {
  switch (v.kind()) {
    case Value::Kind::Integer: return w.integer(v.as_integer());
    case Value::Kind::Bytes: return w.bytes(v.as_bytes());
    case Value::Kind::Float: return w.floating(v.as_float());
    case Value::Kind::Text: return w.text(v.as_text());
    case Value::Kind::Bool: return w.boolean(v.as_bool());
    case Value::Kind::Null: return w.null();
    // The && keeps the inner item from being visited once the tag head has failed.
    case Value::Kind::Tag: return w.tag(v.as_tag().number()) && encode_to(v.as_tag().inner(), w);
    case Value::Kind::Array:
      if (!w.begin_array(v.as_array().size())) return false;
      for (const auto& e : v.as_array()) {
        if (!encode_to(e, w)) return false;
      }
      return true;
    case Value::Kind::Map:
      if (!w.begin_map(v.as_map().size())) return false;
      for (const auto& [key, e] : v.as_map()) {
        if (!encode_to(key, w) || !encode_to(e, w)) return false;
      }
      return true;
  }
  return false;
}

Result<size_t, WriteError> encoded_size(const Value& v) {
  // Starts at zero because add_encoded_size adds to a running total.
  size_t n = 0;
  if (!detail::add_encoded_size(v, n)) return err(WriteError::IntegerOutOfRange);
  return n;
}

Result<std::vector<uint8_t>, std::string> encode(const Value& v) {
  auto size = encoded_size(v);
  // An out-of-range integer is caught while measuring, before any output is allocated.
  if (!size) return err(std::string(to_string(size.error())));
  std::vector<uint8_t> out(*size);
  // put_value gets no buffer length, so it relies on the size measured for this same, unchanged
  // value.
  detail::put_value(out.data(), v);
  return out;
}

std::vector<uint8_t> encode_key_bytes(const Value& key) {
  std::vector<uint8_t> out;
  // Only a starting capacity; longer keys grow the vector.
  out.reserve(16);
  Writer w(out);
  // Only an out-of-range integer can fail; its partial bytes still order
  // deterministically, and the canonical encoder refuses the value anyway.
  encode_to(key, w);
  return out;
}

}  // namespace velk::cbor
