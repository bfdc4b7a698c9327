#pragma once
// Arithmetic in GF(2^255 - 19), five 51-bit limbs, 128-bit products.
//
// Limb bounds: values leaving fe_mul, fe_sq, fe_sub and fe_frombytes have
// limbs below 2^51 + 2^13 ("reduced"). fe_add does not carry, so the sum of
// two reduced values has limbs below 2^52 + 2^14. fe_mul and fe_sq accept
// limbs up to 2^54, fe_sub accepts a subtrahend with limbs below 2^53; the
// point formulas stay inside those bounds.
#include <cstdint>
#include <cstring>

namespace velk::core::curve25519 {

using u128 = unsigned __int128;

struct fe {
  uint64_t v[5];
};

constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

inline void fe_zero(fe& h) { h = fe{{0, 0, 0, 0, 0}}; }
inline void fe_one(fe& h) { h = fe{{1, 0, 0, 0, 0}}; }

inline void fe_add(fe& h, const fe& f, const fe& g) {
  for (int i = 0; i < 5; ++i) h.v[i] = f.v[i] + g.v[i];
}

// Carry so every limb is below 2^51 + 2^13 (the top carry wraps as 19).
inline void fe_carry(fe& h) {
  uint64_t c;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  c = h.v[4] >> 51; h.v[4] &= kMask51; h.v[0] += c * 19;
}

// h = f - g, computed as f + 4p - g so no limb goes negative.
inline void fe_sub(fe& h, const fe& f, const fe& g) {
  constexpr uint64_t k4p0 = 4 * ((uint64_t{1} << 51) - 19);
  constexpr uint64_t k4pi = 4 * ((uint64_t{1} << 51) - 1);
  h.v[0] = f.v[0] + k4p0 - g.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = f.v[i] + k4pi - g.v[i];
  fe_carry(h);
}

inline void fe_neg(fe& h, const fe& f) {
  fe z;
  fe_zero(z);
  fe_sub(h, z, f);
}

// Folds 128-bit column sums into reduced limbs. The top column has no
// wrapped terms, so its carry times 19 still fits in 64 bits.
inline void fe_reduce_wide(fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<uint64_t>(r0 >> 51);
  r2 += static_cast<uint64_t>(r1 >> 51);
  r3 += static_cast<uint64_t>(r2 >> 51);
  r4 += static_cast<uint64_t>(r3 >> 51);
  uint64_t h0 = (static_cast<uint64_t>(r0) & kMask51) + static_cast<uint64_t>(r4 >> 51) * 19;
  uint64_t h1 = static_cast<uint64_t>(r1) & kMask51;
  h1 += h0 >> 51;
  h0 &= kMask51;
  h.v[0] = h0;
  h.v[1] = h1;
  h.v[2] = static_cast<uint64_t>(r2) & kMask51;
  h.v[3] = static_cast<uint64_t>(r3) & kMask51;
  h.v[4] = static_cast<uint64_t>(r4) & kMask51;
}

inline void fe_mul(fe& h, const fe& f, const fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  // 2^255 = 19 (mod p): products landing past limb 4 wrap around times 19.
  const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
  const u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  const u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  const u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  const u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  const u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

inline void fe_sq(fe& h, const fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
  const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;
  const u128 r0 = (u128)f0 * f0 + (u128)f1_2 * f4_19 + (u128)(f2 * 2) * f3_19;
  const u128 r1 = (u128)f0_2 * f1 + (u128)(f2 * 2) * f4_19 + (u128)f3 * f3_19;
  const u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)(f3 * 2) * f4_19;
  const u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  const u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// h = f^(2^n)
inline void fe_sqn(fe& h, const fe& f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// Constant time: h = b ? g : h, for b in {0, 1}.
inline void fe_cmov(fe& h, const fe& g, uint64_t b) {
  const uint64_t mask = 0 - b;
  for (int i = 0; i < 5; ++i) h.v[i] ^= mask & (h.v[i] ^ g.v[i]);
}

// Little-endian 32 bytes; bit 255 is ignored (it carries the sign of x in
// point encodings). Values in [p, 2^255) are accepted unreduced.
void fe_frombytes(fe& h, const uint8_t s[32]);

// Canonical little-endian encoding, fully reduced mod p.
void fe_tobytes(uint8_t s[32], const fe& h);

// 1 when h is 0 mod p.
int fe_iszero(const fe& h);

// Low bit of the canonical value: the "sign" of x in point encodings.
int fe_isnegative(const fe& h);

// 1 when f == g mod p.
int fe_equal(const fe& f, const fe& g);

// h = 1/z (0 for z = 0), as z^(p-2).
void fe_invert(fe& h, const fe& z);

// h = z^((p-5)/8), the exponent of the square-root candidate.
void fe_pow22523(fe& h, const fe& z);

}  // namespace velk::core::curve25519
