#pragma once
// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493.
// Constant time: signing feeds secret scalars through here.
#include <cstdint>

namespace velk::core::curve25519 {

// out = in mod L, for a 64-byte little-endian value (a SHA-512 digest).
void sc_reduce(uint8_t out[32], const uint8_t in[64]);

// s = (a * b + c) mod L, all 32-byte little-endian.
void sc_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);

}  // namespace velk::core::curve25519
