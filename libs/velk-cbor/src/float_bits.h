// Exact narrowing of doubles to half and single precision, and widening back.
#pragma once

#include <cstdint>

namespace velk::cbor {

// The half (binary16) pattern of `d` when widening it back gives the very
// same 64-bit pattern (NaN payloads, infinities and -0.0 included).
bool double_to_half_exact(double d, uint16_t& out);
bool double_to_single_exact(double d, uint32_t& out);

double half_to_double(uint16_t h);
double single_to_double(uint32_t s);

}  // namespace velk::cbor
