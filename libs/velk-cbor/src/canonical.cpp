#include "velk/cbor/canonical.h"

#include <algorithm>
#include <cstring>

#include "velk/cbor/codec.h"

namespace velk::cbor {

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
      // Every key is encoded once into one shared buffer; entries are then
      // ordered by those bytes with a stable sort, so repeated keys keep
      // their relative order and none is dropped.
      std::vector<uint8_t> keys;
      std::vector<size_t> offsets;
      offsets.reserve(m.size() + 1);
      Writer w(keys);
      for (auto& [key, value] : m) {
        key = canonicalize(std::move(key));
        value = canonicalize(std::move(value));
        offsets.push_back(keys.size());
        encode_to(key, w);  // fails only for an out-of-range integer, refused later
      }
      offsets.push_back(keys.size());
      auto key_of = [&](size_t i) {
        return std::span<const uint8_t>(keys.data() + offsets[i], offsets[i + 1] - offsets[i]);
      };
      bool sorted = true;
      for (size_t i = 1; i < m.size() && sorted; ++i) sorted = !key_bytes_less(key_of(i), key_of(i - 1));
      if (sorted) break;
      std::vector<size_t> order(m.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return key_bytes_less(key_of(a), key_of(b)); });
      Map sorted_map;
      sorted_map.reserve(m.size());
      for (size_t i : order) sorted_map.push_back(std::move(m[i]));
      m = std::move(sorted_map);
      break;
    }
    default:
      break;
  }
  return v;
}

Result<std::vector<uint8_t>, CanonicalError> to_canonical_cbor(const Value& v, size_t limit) {
  const Value sorted = canonicalize(Value(v));
  std::vector<uint8_t> out;
  out.reserve(256);
  Writer w(out);
  if (!encode_to(sorted, w)) {
    return err(CanonicalError{CanonicalError::Kind::Encode, to_string(w.error()), 0});
  }
  if (out.size() > limit) {
    const size_t size = out.size();
    return err(CanonicalError{CanonicalError::Kind::Oversized, {}, size});
  }
  return out;
}

}  // namespace velk::cbor
