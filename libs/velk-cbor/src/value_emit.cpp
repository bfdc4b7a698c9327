/*
 * Encodes a Value in two passes over the same tree. add_encoded_size measures it and checks its
 * integers, then put_value or put_canonical writes through a bare pointer that each step returns
 * advanced. Both writers are instances of put_item and differ only in maps: canonical ones go
 * through put_sorted, which orders entry indices by encoded key and writes the entries in that
 * order. The measuring pass has to succeed on a value before it is written.
 */
#include "value_emit.h"

#include <cstring>

#include "emit.h"
#include "key_order.h"

namespace velk::cbor::detail {
namespace {

// 2^64 is one past the largest encodable integer; its negation is the smallest.
constexpr Integer kLimit = static_cast<Integer>(1) << 64;

uint8_t* put_integer(uint8_t* p, Integer v) {
  if (v >= 0) return put_head(p, Major::Unsigned, static_cast<uint64_t>(v));
  // -500 is written as argument 499, and -2^64 as 2^64 - 1, which still fits 64 bits.
  return put_head(p, Major::Negative, static_cast<uint64_t>(-1 - v));
}

uint8_t* put_string(uint8_t* p, Major major, const void* data, size_t n) {
  p = put_head(p, major, n);
  // An empty string may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(p, data, n);
  return p + n;
}

void append_canonical(const Value& key, std::vector<uint8_t>& out) {
  size_t n = 0;
  add_encoded_size(key, n);  // checked already by the caller's size pass
  const size_t at = out.size();
  out.resize(at + n);
  // The address is taken after the resize, which may move the buffer.
  put_canonical(out.data() + at, key);
}

// Equal keys keep the order entry_at gives them, since the index sort is stable.
template <class EntryAt>
uint8_t* put_sorted(uint8_t* p, size_t n, const EntryAt& entry_at) {
  OrderBuffer order(n);
  order_by_key(n, [&](size_t i) -> const Value& { return entry_at(i).first; }, append_canonical,
               order.data());
  for (size_t i = 0; i < n; ++i) {
    const Entry& e = entry_at(order.data()[i]);
    p = put_canonical(p, e.first);
    p = put_canonical(p, e.second);
  }
  return p;
}

// One item; the inner items of tags, arrays and maps go through `Put`
// (put_value or put_canonical), so the two encoders share everything else.
template <uint8_t* (*Put)(uint8_t*, const Value&)>
uint8_t* put_item(uint8_t* p, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Integer: return put_integer(p, v.as_integer());
    case Value::Kind::Bytes: return put_string(p, Major::Bytes, v.as_bytes().data(), v.as_bytes().size());
    case Value::Kind::Float: return put_float(p, v.as_float());
    case Value::Kind::Text: return put_string(p, Major::Text, v.as_text().data(), v.as_text().size());
    case Value::Kind::Bool: *p = v.as_bool() ? kTrue : kFalse; return p + 1;
    case Value::Kind::Null: *p = kNull; return p + 1;
    case Value::Kind::Tag:
      p = put_head(p, Major::Tag, v.as_tag().number());
      return Put(p, v.as_tag().inner());
    case Value::Kind::Array:
      p = put_head(p, Major::Array, v.as_array().size());
      for (const auto& e : v.as_array()) p = Put(p, e);
      return p;
    case Value::Kind::Map: {
      const Map& m = v.as_map();
      p = put_head(p, Major::Map, m.size());
      // Nested maps, including those inside keys, come back here through put_canonical and are
      // sorted too.
      if (Put == &put_canonical) return put_sorted(p, m.size(), [&](size_t i) -> const Entry& { return m[i]; });
      for (const auto& [key, value] : m) p = Put(Put(p, key), value);
      return p;
    }
  }
  return p;
}

}  // namespace

// Adds on top of n, which holds a partial total after a false return. {"a": 1} adds 1 for the map
// head, 2 for the key and 1 for the value, 4 in all.
bool add_encoded_size(const Value& v, size_t& n) {
  switch (v.kind()) {
    case Value::Kind::Integer: {
      const Integer i = v.as_integer();
      if (i >= kLimit || i < -kLimit) return false;
      n += head_size(static_cast<uint64_t>(i >= 0 ? i : -1 - i));
      return true;
    }
    case Value::Kind::Bytes: n += head_size(v.as_bytes().size()) + v.as_bytes().size(); return true;
    case Value::Kind::Float: n += float_size(v.as_float()); return true;
    case Value::Kind::Text: n += head_size(v.as_text().size()) + v.as_text().size(); return true;
    case Value::Kind::Bool:
    case Value::Kind::Null: n += 1; return true;
    case Value::Kind::Tag:
      n += head_size(v.as_tag().number());
      return add_encoded_size(v.as_tag().inner(), n);
    case Value::Kind::Array:
      n += head_size(v.as_array().size());
      for (const auto& e : v.as_array()) {
        if (!add_encoded_size(e, n)) return false;
      }
      return true;
    case Value::Kind::Map:
      n += head_size(v.as_map().size());
      for (const auto& [key, value] : v.as_map()) {
        if (!add_encoded_size(key, n) || !add_encoded_size(value, n)) return false;
      }
      return true;
  }
  return false;
}

uint8_t* put_value(uint8_t* p, const Value& v) { return put_item<&put_value>(p, v); }
uint8_t* put_canonical(uint8_t* p, const Value& v) { return put_item<&put_canonical>(p, v); }

uint8_t* put_canonical_entries(uint8_t* p, const Entry* const* entries, size_t n) {
  // The pointers are read through sorted indices; neither the array nor the entries are
  // rearranged.
  return put_sorted(p, n, [&](size_t i) -> const Entry& { return *entries[i]; });
}

}  // namespace velk::cbor::detail
