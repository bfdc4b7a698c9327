/*
 * Picks the narrowest float form that holds a double exactly and writes it big-endian. Both
 * functions test half, then single, then double, so the size measured matches the bytes written:
 * 1.5 takes 3, 0.1 takes 9.
 */
#include "emit.h"

#include <bit>

#include "float_bits.h"

namespace velk::cbor::detail {

size_t float_size(double d) {
  uint16_t h;
  uint32_t s;
  if (double_to_half_exact(d, h)) return 3;
  if (double_to_single_exact(d, s)) return 5;
  return 9;
}

uint8_t* put_float(uint8_t* p, double d) {
  uint16_t h;
  uint32_t s;
  if (double_to_half_exact(d, h)) {
    p[0] = kHalf;
    p[1] = static_cast<uint8_t>(h >> 8);
    p[2] = static_cast<uint8_t>(h);
    return p + 3;
  }
  if (double_to_single_exact(d, s)) {
    p[0] = kSingle;
    for (int i = 0; i < 4; ++i) p[1 + i] = static_cast<uint8_t>(s >> (24 - 8 * i));
    return p + 5;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  p[0] = kDouble;
  for (int i = 0; i < 8; ++i) p[1 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  return p + 9;
}

}  // namespace velk::cbor::detail
