#include "ge25519.h"

namespace velk::core::curve25519 {

// Radix-2^51 limbs of the RFC 8032 constants; the tests recompute each from
// its definition.
const fe kCurveD = {{0x34dca135978a3ULL, 0x1a8283b156ebdULL, 0x5e7a26001c029ULL,
                     0x739c663a03cbbULL, 0x52036cee2b6ffULL}};
const fe kCurveD2 = {{0x69b9426b2f159ULL, 0x35050762add7aULL, 0x3cf44c0038052ULL,
                      0x6738cc7407977ULL, 0x2406d9dc56dffULL}};
const fe kSqrtM1 = {{0x61b274a0ea0b0ULL, 0x0d5a5fc8f189dULL, 0x7ef5e9cbd0c60ULL,
                     0x78595a6804c9eULL, 0x2b8324804fc1dULL}};

void ge_to_niels(ge_niels& r, const ge_extended& p) {
  fe zinv, x, y;
  fe_invert(zinv, p.Z);
  fe_mul(x, p.X, zinv);
  fe_mul(y, p.Y, zinv);
  fe_add(r.yplusx, y, x);
  fe_carry(r.yplusx);
  fe_sub(r.yminusx, y, x);
  fe_mul(r.xy2d, x, y);
  fe_mul(r.xy2d, r.xy2d, kCurveD2);
}

void ge_encode(uint8_t s[32], const ge_projective& p) {
  fe zinv, x, y;
  fe_invert(zinv, p.Z);
  fe_mul(x, p.X, zinv);
  fe_mul(y, p.Y, zinv);
  fe_tobytes(s, y);
  s[31] ^= static_cast<uint8_t>(fe_isnegative(x) << 7);
}

int ge_decode(ge_extended& p, const uint8_t s[32]) {
  fe y;
  fe_frombytes(y, s);
  // The encoding of y must be canonical.
  uint8_t canonical[32];
  fe_tobytes(canonical, y);
  for (int i = 0; i < 31; ++i) {
    if (canonical[i] != s[i]) return -1;
  }
  if (canonical[31] != (s[31] & 0x7f)) return -1;
  const int sign = s[31] >> 7;

  // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1; candidate x = u v^3 (u v^7)^((p-5)/8).
  fe one, u, v, v3, x, t;
  fe_one(one);
  fe_sq(u, y);
  fe_mul(v, u, kCurveD);
  fe_sub(u, u, one);
  fe_add(v, v, one);
  fe_sq(v3, v);
  fe_mul(v3, v3, v);
  fe_sq(x, v3);
  fe_mul(x, x, v);
  fe_mul(x, x, u);  // u v^7
  fe_pow22523(x, x);
  fe_mul(x, x, v3);
  fe_mul(x, x, u);

  fe vxx, neg_u;
  fe_sq(vxx, x);
  fe_mul(vxx, vxx, v);
  fe_neg(neg_u, u);
  if (!fe_equal(vxx, u)) {
    if (!fe_equal(vxx, neg_u)) return -1;
    fe_mul(x, x, kSqrtM1);
  }
  if (fe_iszero(x) && sign == 1) return -1;
  if (fe_isnegative(x) != sign) {
    fe_neg(t, x);
    x = t;
  }
  p.X = x;
  p.Y = y;
  fe_one(p.Z);
  fe_mul(p.T, x, y);
  return 0;
}

const ge_extended& ge_base_point() {
  static const ge_extended base = [] {
    fe four, five, y;
    fe_zero(four);
    four.v[0] = 4;
    fe_zero(five);
    five.v[0] = 5;
    fe_invert(y, five);
    fe_mul(y, y, four);
    uint8_t s[32];
    fe_tobytes(s, y);  // sign bit 0: x of B is even
    ge_extended b;
    ge_decode(b, s);
    return b;
  }();
  return base;
}

}  // namespace velk::core::curve25519
