#include "velk/cbor/canonical.h"

#include <algorithm>
#include <cstring>

#include "emit.h"
#include "key_order.h"
#include "value_emit.h"
#include "velk/cbor/codec.h"

namespace velk::cbor {
namespace {

// Keys here are canonical already. Only an out-of-range integer can fail
// the writer; its partial bytes still order deterministically, and the
// canonical encoder refuses such a value anyway.
void append_key(const Value& key, std::vector<uint8_t>& out) {
  Writer w(out);
  encode_to(key, w);
}

Err<CanonicalError> out_of_range() {
  return err(CanonicalError{CanonicalError::Kind::Encode, to_string(WriteError::IntegerOutOfRange), 0});
}

}  // namespace

bool key_bytes_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n) {
    const int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0;
  }
  return a.size() < b.size();
}

Value canonicalize(Value v) {
  switch (v.kind()) {
    case Value::Kind::Tag: {
      Value& inner = v.as_tag().inner();
      inner = canonicalize(std::move(inner));
      break;
    }
    case Value::Kind::Array:
      for (auto& e : v.as_array()) e = canonicalize(std::move(e));
      break;
    case Value::Kind::Map: {
      Map& m = v.as_map();
      for (auto& [key, value] : m) {
        key = canonicalize(std::move(key));
        value = canonicalize(std::move(value));
      }
      detail::OrderBuffer order(m.size());
      detail::order_by_key(m.size(), [&](size_t i) -> const Value& { return m[i].first; }, append_key,
                           order.data());
      size_t i = 0;
      while (i < m.size() && order.data()[i] == i) ++i;
      if (i == m.size()) break;
      Map sorted;
      sorted.reserve(m.size());
      for (size_t k = 0; k < m.size(); ++k) sorted.push_back(std::move(m[order.data()[k]]));
      m = std::move(sorted);
      break;
    }
    default:
      break;
  }
  return v;
}

// The canonical bytes are written straight from `v`: sorting only permutes
// entry indices, and the exact size is known before anything is written, so
// neither a copy of the value nor a growing buffer is needed.
Result<std::vector<uint8_t>, CanonicalError> to_canonical_cbor(const Value& v, size_t limit) {
  auto size = encoded_size(v);
  if (!size) return out_of_range();
  if (*size > limit) return err(CanonicalError{CanonicalError::Kind::Oversized, {}, *size});
  std::vector<uint8_t> out(*size);
  detail::put_canonical(out.data(), v);
  return out;
}

Result<std::vector<uint8_t>, CanonicalError> to_canonical_cbor_map(std::span<const Entry* const> entries,
                                                                    size_t limit) {
  size_t size = detail::head_size(entries.size());
  for (const Entry* e : entries) {
    if (!detail::add_encoded_size(e->first, size) || !detail::add_encoded_size(e->second, size)) {
      return out_of_range();
    }
  }
  if (size > limit) return err(CanonicalError{CanonicalError::Kind::Oversized, {}, size});
  std::vector<uint8_t> out(size);
  uint8_t* p = detail::put_head(out.data(), Major::Map, entries.size());
  detail::put_canonical_entries(p, entries.data(), entries.size());
  return out;
}

}  // namespace velk::cbor
