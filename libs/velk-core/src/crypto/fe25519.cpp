#include "fe25519.h"

namespace velk::core::curve25519 {

namespace {

uint64_t load_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void store_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// z^(2^250 - 1) and z^11: the shared prefix of the inversion and square-root
// exponent chains.
void pow2250m1(fe& out, fe& z11, const fe& z) {
  fe z2, z9, t, z5_0, z10_0, z20_0, z40_0, z50_0, z100_0, z200_0;
  fe_sq(z2, z);
  fe_sqn(t, z2, 2);
  fe_mul(z9, t, z);
  fe_mul(z11, z9, z2);
  fe_sq(t, z11);
  fe_mul(z5_0, t, z9);  // 2^5 - 1
  fe_sqn(t, z5_0, 5);
  fe_mul(z10_0, t, z5_0);  // 2^10 - 1
  fe_sqn(t, z10_0, 10);
  fe_mul(z20_0, t, z10_0);  // 2^20 - 1
  fe_sqn(t, z20_0, 20);
  fe_mul(z40_0, t, z20_0);  // 2^40 - 1
  fe_sqn(t, z40_0, 10);
  fe_mul(z50_0, t, z10_0);  // 2^50 - 1
  fe_sqn(t, z50_0, 50);
  fe_mul(z100_0, t, z50_0);  // 2^100 - 1
  fe_sqn(t, z100_0, 100);
  fe_mul(z200_0, t, z100_0);  // 2^200 - 1
  fe_sqn(t, z200_0, 50);
  fe_mul(out, t, z50_0);  // 2^250 - 1
}

}  // namespace

void fe_frombytes(fe& h, const uint8_t s[32]) {
  h.v[0] = load_le64(s) & kMask51;
  h.v[1] = (load_le64(s + 6) >> 3) & kMask51;
  h.v[2] = (load_le64(s + 12) >> 6) & kMask51;
  h.v[3] = (load_le64(s + 19) >> 1) & kMask51;
  h.v[4] = (load_le64(s + 24) >> 12) & kMask51;
}

void fe_tobytes(uint8_t s[32], const fe& f) {
  fe h = f;
  fe_carry(h);
  fe_carry(h);
  // Now h < 2^255 + small < 2p. q = 1 exactly when h >= p, found by adding
  // 19 and watching the carry out of bit 255.
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  uint64_t c;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  h.v[4] &= kMask51;  // drops the 2^255 that stands for the subtracted p
  store_le64(s, h.v[0] | (h.v[1] << 51));
  store_le64(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  store_le64(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  store_le64(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

int fe_iszero(const fe& h) {
  uint8_t s[32];
  fe_tobytes(s, h);
  uint8_t acc = 0;
  for (uint8_t b : s) acc |= b;
  return acc == 0;
}

int fe_isnegative(const fe& h) {
  uint8_t s[32];
  fe_tobytes(s, h);
  return s[0] & 1;
}

int fe_equal(const fe& f, const fe& g) {
  fe d;
  fe_sub(d, f, g);
  return fe_iszero(d);
}

void fe_invert(fe& h, const fe& z) {
  fe t, z11;
  pow2250m1(t, z11, z);
  fe_sqn(t, t, 5);
  fe_mul(h, t, z11);  // 2^255 - 32 + 11 = p - 2
}

void fe_pow22523(fe& h, const fe& z) {
  fe t, z11;
  pow2250m1(t, z11, z);
  fe_sqn(t, t, 2);
  fe_mul(h, t, z);  // 2^252 - 4 + 1 = (p - 5) / 8
}

}  // namespace velk::core::curve25519
