// Stable ordering of map entries by the bytes of their encoded keys
// (bytewise, shorter prefix first), computed as an index permutation so the
// entries themselves are neither copied nor moved.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "velk/cbor/canonical.h"
#include "velk/cbor/value.h"

namespace velk::cbor::detail {

// Index storage that stays on the stack for the small maps documents are
// made of. Indices are 32-bit: a map of 2^32 entries would not fit in memory.
class OrderBuffer {
 public:
  explicit OrderBuffer(size_t n) {
    if (n > kLocal) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  OrderBuffer(const OrderBuffer&) = delete;
  OrderBuffer& operator=(const OrderBuffer&) = delete;
  uint32_t* data() { return data_; }

 private:
  static constexpr size_t kLocal = 24;
  uint32_t local_[kLocal];
  std::vector<uint32_t> heap_;
  uint32_t* data_ = local_;
};

// Maps up to this size are sorted by insertion; larger ones by merging.
inline constexpr size_t kInsertionSortMax = 20;

template <class Less>
void stable_sort_indices(uint32_t* order, size_t n, const Less& less) {
  size_t i = 1;
  while (i < n && !less(order[i], order[i - 1])) ++i;
  if (i >= n) return;  // already in order: the common case for stored data
  if (n > kInsertionSortMax) {
    std::stable_sort(order, order + n, less);
    return;
  }
  for (; i < n; ++i) {
    const uint32_t x = order[i];
    size_t j = i;
    for (; j > 0 && less(x, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = x;
  }
}

// Two text keys encode as a head growing with the length, then the bytes:
// their encodings order by length first, then by content.
inline bool text_key_less(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size();
  return std::memcmp(a.data(), b.data(), a.size()) < 0;
}

// Fills order[0..n) with the stable permutation sorting key_at(i) by the
// bytes encode_key(key, out) appends for it. Texts compare without encoding.
template <class KeyAt, class EncodeKey>
void order_by_key(size_t n, const KeyAt& key_at, const EncodeKey& encode_key, uint32_t* order) {
  for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
  if (n < 2) return;
  bool all_text = true;
  for (size_t i = 0; i < n && all_text; ++i) all_text = key_at(i).is_text();
  if (all_text) {
    stable_sort_indices(order, n, [&](uint32_t a, uint32_t b) {
      return text_key_less(key_at(a).as_text(), key_at(b).as_text());
    });
    return;
  }
  std::vector<uint8_t> bytes;
  std::vector<size_t> offsets(n + 1);
  for (size_t i = 0; i < n; ++i) {
    offsets[i] = bytes.size();
    encode_key(key_at(i), bytes);
  }
  offsets[n] = bytes.size();
  auto key_of = [&](uint32_t i) {
    return std::span<const uint8_t>(bytes.data() + offsets[i], offsets[i + 1] - offsets[i]);
  };
  stable_sort_indices(order, n, [&](uint32_t a, uint32_t b) { return key_bytes_less(key_of(a), key_of(b)); });
}

}  // namespace velk::cbor::detail
