/*
 * Computes scalar multiples of curve points in two ways. The fixed-base path splits the scalar
 * into 64 signed base-16 digits and adds a table entry for each, zero digits included, so its
 * sequence of point operations does not depend on the scalar. The two-scalar path recodes both
 * scalars into sparse signed digits and walks them from the top through one shared chain of
 * doublings, branching on the digits. Doublings work on the smaller ge_projective form, since only
 * additions read T.
 */
#include "scalarmult.h"

#include "base_table.h"

namespace velk::core::curve25519 {

namespace {

// 1 when b == c, without branching.
uint64_t equal_mask_bit(uint8_t b, uint8_t c) {
  const uint64_t x = static_cast<uint8_t>(b ^ c);
  // Equal bytes give x = 0, and 0 - 1 wraps to all ones, so bit 63 is 1. Any other x is 1 to 255
  // and leaves it 0.
  return (x - 1) >> 63;
}

// t = digit * row[0] for a digit in [-8, 8], reading every entry of the row.
void select_comb(ge_niels& t, const ge_niels (&row)[kBaseRowSize], int8_t digit) {
  const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(digit)) >> 63;
  // For digit -3 the mask is all ones and this is -3 - (-6) = 3; for digit 3 the mask is 0 and the
  // value stays.
  const uint8_t magnitude = static_cast<uint8_t>(digit - ((-static_cast<int>(negative) & digit) << 1));
  // Digit 0 matches no entry and keeps this identity, so the caller can add it like any other.
  ge_niels_identity(t);
  for (int j = 0; j < kBaseRowSize; ++j) {
    const uint64_t hit = equal_mask_bit(magnitude, static_cast<uint8_t>(j + 1));
    fe_cmov(t.yplusx, row[j].yplusx, hit);
    fe_cmov(t.yminusx, row[j].yminusx, hit);
    fe_cmov(t.xy2d, row[j].xy2d, hit);
  }
  ge_niels minus;
  minus.yplusx = t.yminusx;
  minus.yminusx = t.yplusx;
  fe_neg(minus.xy2d, t.xy2d);
  fe_cmov(t.yplusx, minus.yplusx, negative);
  fe_cmov(t.yminusx, minus.yminusx, negative);
  fe_cmov(t.xy2d, minus.xy2d, negative);
}

// Width-w non-adjacent form of a 256-bit scalar below 2^255: every nonzero
// digit is odd, below 2^(w-1) in magnitude, and followed by w-1 zeros.
void to_wnaf(int8_t naf[256], const uint8_t s[32], int w) {
  uint64_t x[5] = {};
  for (int i = 0; i < 32; ++i) x[i / 8] |= static_cast<uint64_t>(s[i]) << (8 * (i % 8));
  const uint64_t width = uint64_t{1} << w;
  const uint64_t mask = width - 1;
  for (int i = 0; i < 256; ++i) naf[i] = 0;
  uint64_t carry = 0;
  int pos = 0;
  while (pos < 256) {
    const int idx = pos / 64, off = pos % 64;
    uint64_t bits = x[idx] >> off;
    // The fifth limb of x is zero and exists so that x[idx + 1] can be read at idx 3.
    if (off + w > 64) bits |= x[idx + 1] << (64 - off);
    const uint64_t window = carry + (bits & mask);
    if ((window & 1) == 0) {  // digit 0 here; a pending carry moves up one bit
      ++pos;
      continue;
    }
    if (window < width / 2) {
      carry = 0;
      naf[pos] = static_cast<int8_t>(window);
    } else {
      carry = 1;
      // With w = 5, a window of 29 becomes digit -3 and a carry worth 32 here: 32 - 3 = 29.
      naf[pos] = static_cast<int8_t>(static_cast<int64_t>(window) - static_cast<int64_t>(width));
    }
    pos += w;
  }
}

}  // namespace

void ge_scalarmult_base(ge_extended& h, const uint8_t a[32]) {
  // Signed radix 16: a = sum e[i] 16^i with e[i] in [-8, 8].
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>(a[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    // Nibble 7 stays with carry 0, 8 becomes -8 with carry 1. The top digit takes the last carry
    // without recoding; a[31] <= 127 keeps it at 8 or less.
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - (carry << 4));
  }
  e[63] = static_cast<int8_t>(e[63] + carry);

  const BaseCombTable& table = ge_base_comb_table();
  ge_niels t;
  ge_completed r;
  ge_identity(h);
  // Odd positions first (16^(2k+1) = 16 * 256^k), then times 16, then even.
  for (int i = 1; i < 64; i += 2) {
    select_comb(t, table[i / 2], e[i]);
    ge_add(r, h, t);
    ge_to_extended(h, r);
  }
  ge_projective p;
  ge_to_projective(p, h);
  for (int k = 0; k < 3; ++k) {
    ge_double(r, p);
    ge_to_projective(p, r);
  }
  // The fourth doubling completes the factor 16 and goes to extended form, because the additions
  // below read T.
  ge_double(r, p);
  ge_to_extended(h, r);
  for (int i = 0; i < 64; i += 2) {
    select_comb(t, table[i / 2], e[i]);
    ge_add(r, h, t);
    ge_to_extended(h, r);
  }
}

void ge_double_scalarmult_vartime(ge_projective& r, const uint8_t a[32], const ge_extended& A,
                                  const uint8_t b[32]) {
  constexpr int kPointWindow = 5;
  int8_t a_naf[256], b_naf[256];
  to_wnaf(a_naf, a, kPointWindow);
  to_wnaf(b_naf, b, kBaseOddWindow);

  // A, 3A, ..., 15A
  ge_cached a_odd[1 << (kPointWindow - 2)];
  ge_to_cached(a_odd[0], A);
  ge_projective ap;
  ge_to_projective(ap, A);
  ge_completed t;
  ge_extended a2, u;
  ge_double(t, ap);
  ge_to_extended(a2, t);
  for (int j = 1; j < (1 << (kPointWindow - 2)); ++j) {
    ge_add(t, a2, a_odd[j - 1]);
    ge_to_extended(u, t);
    ge_to_cached(a_odd[j], u);
  }

  const BaseOddTable& b_odd = ge_base_odd_multiples();
  fe_zero(r.X);
  fe_one(r.Y);
  fe_one(r.Z);
  int i = 255;
  while (i >= 0 && a_naf[i] == 0 && b_naf[i] == 0) --i;
  for (; i >= 0; --i) {
    ge_double(t, r);
    if (a_naf[i] > 0) {
      ge_to_extended(u, t);
      // Nonzero digits are odd, so digit 5 gives index 2, and a_odd[2] is 5A.
      ge_add(t, u, a_odd[a_naf[i] / 2]);
    } else if (a_naf[i] < 0) {
      ge_to_extended(u, t);
      ge_sub(t, u, a_odd[-a_naf[i] / 2]);
    }
    if (b_naf[i] > 0) {
      ge_to_extended(u, t);
      ge_add(t, u, b_odd[b_naf[i] / 2]);
    } else if (b_naf[i] < 0) {
      ge_to_extended(u, t);
      ge_sub(t, u, b_odd[-b_naf[i] / 2]);
    }
    ge_to_projective(r, t);
  }
}

}  // namespace velk::core::curve25519
