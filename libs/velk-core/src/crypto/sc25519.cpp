// Barrett reduction (base 2^64, k = 4) of values below 2^512.
#include "sc25519.h"

namespace velk::core::curve25519 {

namespace {

using u128 = unsigned __int128;

constexpr uint64_t kOrder[4] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL};
// floor(2^512 / L); the tests check it against L.
constexpr uint64_t kBarrettMu[5] = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                                    0xffffffffffffffffULL, 0x000000000000000fULL};

uint64_t scalar_load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void scalar_store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// r (5 limbs, r < 3L) minus L when r >= L, without branching on r.
void subtract_order_if_above(uint64_t r[5]) {
  uint64_t t[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const uint64_t li = i < 4 ? kOrder[i] : 0;
    const u128 diff = (u128)r[i] - li - borrow;
    t[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  const uint64_t keep = 0 - borrow;  // all ones when r < L
  for (int i = 0; i < 5; ++i) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

void reduce512(uint8_t out[32], const uint64_t x[8]) {
  // q = floor(floor(x / 2^192) * mu / 2^320): at most 2 below floor(x / L).
  uint64_t q2[10] = {};
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 5; ++j) {
      const u128 t = (u128)x[3 + i] * kBarrettMu[j] + q2[i + j] + carry;
      q2[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    q2[i + 5] = carry;
  }
  const uint64_t* q3 = q2 + 5;
  // r = (x - q3 * L) mod 2^320
  uint64_t ql[5] = {};
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4 && i + j < 5; ++j) {
      const u128 t = (u128)q3[i] * kOrder[j] + ql[i + j] + carry;
      ql[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    if (i + 4 < 5) ql[i + 4] += carry;
  }
  uint64_t r[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 diff = (u128)x[i] - ql[i] - borrow;
    r[i] = static_cast<uint64_t>(diff);
    borrow = static_cast<uint64_t>(diff >> 64) & 1;
  }
  subtract_order_if_above(r);
  subtract_order_if_above(r);
  for (int i = 0; i < 4; ++i) scalar_store_le64(out + 8 * i, r[i]);
}

}  // namespace

void sc_reduce(uint8_t out[32], const uint8_t in[64]) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = scalar_load_le64(in + 8 * i);
  reduce512(out, x);
}

void sc_muladd(uint8_t s[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  uint64_t al[4], bl[4];
  uint64_t x[8] = {};
  for (int i = 0; i < 4; ++i) {
    al[i] = scalar_load_le64(a + 8 * i);
    bl[i] = scalar_load_le64(b + 8 * i);
    x[i] = scalar_load_le64(c + 8 * i);
  }
  // x = c + a * b, below 2^512 for any 256-bit a, b, c.
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = (u128)al[i] * bl[j] + x[i + j] + carry;
      x[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    x[i + 4] = carry;  // row i is the first to reach limb i + 4
  }
  reduce512(s, x);
}

}  // namespace velk::core::curve25519
