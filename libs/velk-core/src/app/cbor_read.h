// Typed reads of single CBOR values for the app layer: exact-length byte
// strings and bounded texts, the two shapes every login field and operation
// argument takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "velk/core/cbor.h"

namespace velk_app_read {

// A byte string of exactly n bytes.
inline bool bytes_exact(const velk_cbor_value* v, uint8_t* out, size_t n) {
  size_t got = 0;
  return velk_cbor_type(v) == VELK_CBOR_TYPE_BYTES && velk_cbor_bytes_length(v, &got) == 0 &&
         got == n && velk_cbor_copy_bytes(v, out, n, &got) == 0 && got == n;
}

// A text of at most max bytes, copied with its terminator (out holds max+1).
inline bool text_at_most(const velk_cbor_value* v, char* out, size_t max, size_t* length) {
  return velk_cbor_type(v) == VELK_CBOR_TYPE_TEXT &&
         velk_cbor_copy_string(v, out, max + 1, length) == 0;
}

inline bool is_text(const velk_cbor_value* v) { return velk_cbor_type(v) == VELK_CBOR_TYPE_TEXT; }

// Element n of an argument array; false when it is missing.
inline bool arg(const uint8_t* args, size_t length, size_t n, velk_cbor_value* out) {
  velk_cbor_reader r;
  return velk_cbor_array_item(&r, args, length, n, out) == 0 &&
         velk_cbor_type(out) != VELK_CBOR_TYPE_INVALID;
}

inline bool arg_bytes32(const uint8_t* args, size_t length, size_t n, uint8_t out[32]) {
  velk_cbor_value v;
  return arg(args, length, n, &v) && bytes_exact(&v, out, 32);
}

inline bool arg_bool(const uint8_t* args, size_t length, size_t n, uint8_t* out) {
  velk_cbor_value v;
  return arg(args, length, n, &v) && velk_cbor_type(&v) == VELK_CBOR_TYPE_BOOLEAN &&
         velk_cbor_get_bool(&v, out) == 0;
}

}  // namespace velk_app_read
