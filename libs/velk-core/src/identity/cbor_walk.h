// Small helpers over velk::cbor::Cursor for the store and export readers:
// typed views of one value and a walk over a map's entries in order.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "velk/cbor/reader.h"

namespace velk_walk {

using velk::cbor::Cursor;
using velk::cbor::Major;

inline bool is(const Cursor& c, Major m) {
  auto h = c.head();
  return h.ok() && h->major == m && !h->is_break();
}

// Bytes of a definite byte string; nullopt for anything else.
inline std::optional<std::span<const uint8_t>> bytes(const Cursor& c) {
  if (!is(c, Major::Bytes)) return std::nullopt;
  auto s = c.definite_string();
  if (!s.ok()) return std::nullopt;
  return *s;
}

inline std::optional<std::string_view> text(const Cursor& c) {
  if (!is(c, Major::Text)) return std::nullopt;
  auto s = c.definite_string();
  if (!s.ok()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(s->data()), s->size());
}

inline std::optional<__int128> integer(const Cursor& c) {
  auto v = c.integer();
  if (!v.ok()) return std::nullopt;
  return *v;
}

inline std::optional<bool> boolean(const Cursor& c) {
  auto v = c.boolean();
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Copies a byte string of exactly n bytes.
inline bool bytes_exact(const Cursor& c, uint8_t* out, size_t n) {
  auto b = bytes(c);
  if (!b || b->size() != n) return false;
  std::memcpy(out, b->data(), n);
  return true;
}

// Copies a text that fits `size` with its NUL; a longer one leaves `out` empty.
inline bool text_fitting(const Cursor& c, char* out, size_t size) {
  auto t = text(c);
  if (!t) return false;
  if (t->size() >= size) {
    out[0] = '\0';
    return true;
  }
  std::memcpy(out, t->data(), t->size());
  out[t->size()] = '\0';
  return true;
}

// Calls f(key, value) for each entry of the map here (non-text keys are
// passed as empty keys). False when this is not a well-formed map.
template <typename F>
bool for_each_entry(const Cursor& map, F&& f) {
  if (!is(map, Major::Map)) return false;
  auto inner = map.enter();
  if (!inner.ok()) return false;
  Cursor it = *inner;
  while (!it.at_end()) {
    auto key = text(it);
    if (!it.skip().ok() || it.at_end()) return false;
    f(key.value_or(std::string_view{}), it);
    if (!it.skip().ok()) return false;
  }
  return true;
}

// The first entry with this key.
inline std::optional<Cursor> get(const Cursor& map, std::string_view key) {
  std::optional<Cursor> found;
  for_each_entry(map, [&](std::string_view k, const Cursor& v) {
    if (!found && k == key) found = v;
  });
  return found;
}

// Calls f(element) for each element of the array here; false when not one.
template <typename F>
bool for_each_element(const Cursor& array, F&& f) {
  if (!is(array, Major::Array)) return false;
  auto inner = array.enter();
  if (!inner.ok()) return false;
  Cursor it = *inner;
  while (!it.at_end()) {
    f(it);
    if (!it.skip().ok()) return false;
  }
  return true;
}

// The first element of the array here.
inline std::optional<Cursor> first_element(const Cursor& array) {
  std::optional<Cursor> first;
  for_each_element(array, [&](const Cursor& e) {
    if (!first) first = e;
  });
  return first;
}

// The encoded bytes of the item here.
inline std::optional<std::span<const uint8_t>> raw_item(const Cursor& c) {
  Cursor past = c;
  if (!past.skip().ok()) return std::nullopt;
  return c.data().subspan(c.position(), past.position() - c.position());
}

// A cursor on a whole, well-formed root item.
inline std::optional<Cursor> root(const uint8_t* bytes, size_t length) {
  std::span<const uint8_t> in(bytes, length);
  if (bytes == nullptr || !velk::cbor::item_length(in).ok()) return std::nullopt;
  return Cursor(in);
}

}  // namespace velk_walk
