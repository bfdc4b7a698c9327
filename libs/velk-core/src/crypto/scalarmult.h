#pragma once
// Scalar multiplication on edwards25519.
#include "ge25519.h"

namespace velk::core::curve25519 {

// h = a * B in constant time (table lookups scan whole rows). a is 32 bytes
// little-endian with a[31] <= 127, which holds for clamped and reduced
// scalars.
void ge_scalarmult_base(ge_extended& h, const uint8_t a[32]);

// r = a * A + b * B in variable time, for public inputs only (verification).
// a and b are below 2^255.
void ge_double_scalarmult_vartime(ge_projective& r, const uint8_t a[32], const ge_extended& A,
                                  const uint8_t b[32]);

}  // namespace velk::core::curve25519
