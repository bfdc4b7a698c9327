#include "float_bits.h"

#include <bit>
#include <cstring>

namespace velk::cbor {
namespace {

constexpr uint64_t low_mask(int n) { return n >= 64 ? ~0ull : (1ull << n) - 1; }

// Narrows a double to a binary format with `E` exponent bits and `M`
// mantissa bits when no information is lost.
template <int E, int M>
bool narrow_exact(double d, uint32_t& out) {
  constexpr int kBias = (1 << (E - 1)) - 1;
  constexpr int kDrop = 52 - M;
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  const uint32_t sign = static_cast<uint32_t>(bits >> 63) << (E + M);
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  const uint64_t mant = bits & low_mask(52);

  if (e == 0x7FF) {  // infinity or NaN: the payload must survive
    if (mant & low_mask(kDrop)) return false;
    out = sign | (((1u << E) - 1) << M) | static_cast<uint32_t>(mant >> kDrop);
    return true;
  }
  if (e == 0) {  // zero; double subnormals are far below either target
    if (mant != 0) return false;
    out = sign;
    return true;
  }
  const int ue = e - 1023;
  if (ue > kBias) return false;
  if (ue >= 1 - kBias) {  // normal in the target
    if (mant & low_mask(kDrop)) return false;
    out = sign | (static_cast<uint32_t>(ue + kBias) << M) | static_cast<uint32_t>(mant >> kDrop);
    return true;
  }
  // Subnormal in the target: value = full * 2^(ue-52) = m * 2^(1-bias-M).
  const uint64_t full = mant | (1ull << 52);
  const int shift = 53 - kBias - M - ue;
  if (shift > 52) return false;
  if (full & low_mask(shift)) return false;
  out = sign | static_cast<uint32_t>(full >> shift);
  return true;
}

template <int E, int M>
double widen(uint32_t v) {
  constexpr int kBias = (1 << (E - 1)) - 1;
  const uint64_t sign = static_cast<uint64_t>((v >> (E + M)) & 1) << 63;
  const int e = static_cast<int>((v >> M) & ((1u << E) - 1));
  uint64_t mant = v & ((1u << M) - 1);
  uint64_t bits;
  if (e == (1 << E) - 1) {
    bits = sign | (0x7FFull << 52) | (mant << (52 - M));
  } else if (e == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal in the source: normalise
      int ue = 1 - kBias;
      while ((mant & (1u << M)) == 0) {
        mant <<= 1;
        --ue;
      }
      mant &= (1u << M) - 1;
      bits = sign | (static_cast<uint64_t>(ue + 1023) << 52) | (mant << (52 - M));
    }
  } else {
    bits = sign | (static_cast<uint64_t>(e - kBias + 1023) << 52) | (mant << (52 - M));
  }
  return std::bit_cast<double>(bits);
}

}  // namespace

bool double_to_half_exact(double d, uint16_t& out) {
  uint32_t v;
  if (!narrow_exact<5, 10>(d, v)) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

bool double_to_single_exact(double d, uint32_t& out) { return narrow_exact<8, 23>(d, out); }

double half_to_double(uint16_t h) { return widen<5, 10>(h); }
double single_to_double(uint32_t s) { return widen<8, 23>(s); }

}  // namespace velk::cbor
