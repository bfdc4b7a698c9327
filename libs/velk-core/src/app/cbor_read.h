// Typed reads of single CBOR values for the login exchange and the app file:
// exact-length byte strings and bounded texts. Operation arguments are read
// through ops/op_support.h.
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

}  // namespace velk_app_read
