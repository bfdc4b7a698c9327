// Byte-level emission of heads and floats into memory the caller has sized:
// the exact-size encoders and the streaming writer share these, so every
// path writes the same shortest forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/cbor/format.h"

namespace velk::cbor::detail {

// Bytes of the shortest head carrying `arg`.
inline size_t head_size(uint64_t arg) {
  if (arg <= kInfoDirectMax) return 1;
  if (arg <= 0xFF) return 2;
  if (arg <= 0xFFFF) return 3;
  if (arg <= 0xFFFFFFFFull) return 5;
  return 9;
}

// Writes the shortest head at `p` (room for kMaxHeadSize bytes, or at least
// head_size(arg)); returns the position after it.
inline uint8_t* put_head(uint8_t* p, Major major, uint64_t arg) {
  if (arg <= kInfoDirectMax) {
    *p = initial_byte(major, static_cast<uint8_t>(arg));
    return p + 1;
  }
  size_t n;
  uint8_t info;
  if (arg <= 0xFF) {
    n = 1;
    info = kInfo1;
  } else if (arg <= 0xFFFF) {
    n = 2;
    info = kInfo2;
  } else if (arg <= 0xFFFFFFFFull) {
    n = 4;
    info = kInfo4;
  } else {
    n = 8;
    info = kInfo8;
  }
  *p++ = initial_byte(major, info);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(arg >> (8 * (n - 1 - i)));
  return p + n;
}

// Bytes of the shortest exact float form of `d` (3, 5 or 9).
size_t float_size(double d);

// Writes that form at `p` (room for 9 bytes, or float_size(d)); returns the
// position after it.
uint8_t* put_float(uint8_t* p, double d);

}  // namespace velk::cbor::detail
