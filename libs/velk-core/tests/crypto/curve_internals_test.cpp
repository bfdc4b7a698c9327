// The internal arithmetic against its definitions and against libsodium's
// scalar and point operations.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../../src/crypto/fe25519.h"
#include "../../src/crypto/ge25519.h"
#include "../../src/crypto/sc25519.h"
#include "../../src/crypto/scalarmult.h"
#include "hex.h"

using namespace velk::core::curve25519;
using velk::core::test::from_hex;
using velk::core::test::to_hex;

namespace {

// Sets the lowest limb alone, without any carry, so n must fit in one limb. The tests pass 1,
// 121665 and 121666.
fe small(uint64_t n) {
  fe f;
  fe_zero(f);
  f.v[0] = n;
  return f;
}

// Field elements are compared through their encoding because the same value can have several limb
// representations; comparing limbs could reject equal results.
std::string hex_of(const fe& f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  return to_hex(s, 32);
}

TEST(CurveConstants, MatchTheirDefinitions) {
  fe t, minus;
  // The curve constant is -121665/121666. Multiplying the denominator out checks it without
  // relying on fe_invert, which has its own test.
  fe_mul(t, kCurveD, small(121666));
  fe_neg(minus, small(121665));
  EXPECT_EQ(hex_of(t), hex_of(minus)) << "d * 121666 = -121665";

  fe_add(t, kCurveD, kCurveD);
  EXPECT_EQ(hex_of(t), hex_of(kCurveD2));

  fe_sq(t, kSqrtM1);
  fe_neg(minus, small(1));
  EXPECT_EQ(hex_of(t), hex_of(minus)) << "sqrt(-1)^2 = -1";

  // B: y = 4/5, x even; its encoding is the one RFC 8032 publishes.
  uint8_t b[32];
  ge_projective bp;
  ge_to_projective(bp, ge_base_point());
  ge_encode(b, bp);
  EXPECT_EQ(to_hex(b, 32), "5866666666666666666666666666666666666666666666666666666666666666");
}

TEST(FieldArithmetic, CanonicalEncodingAndInverse) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  // The strings are little-endian. With p = 2^255 - 19, the value 2^255 - 1 exceeds p by 18, which
  // encodes as 0x12 in the first byte. Decoding accepts such unreduced input, and encoding must
  // bring it below p.
  const Case cases[] = {
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p
       "0000000000000000000000000000000000000000000000000000000000000000"},
      {"eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // p + 1
       "0100000000000000000000000000000000000000000000000000000000000000"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // 2^255 - 1
       "1200000000000000000000000000000000000000000000000000000000000000"},
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",  // p - 1, bit 255 ignored
       "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
  };
  for (const auto& c : cases) {
    fe f;
    fe_frombytes(f, from_hex(c.in).data());
    EXPECT_EQ(hex_of(f), c.canonical) << c.in;
  }

  // The fixed seed makes a failure repeatable. Zero has no inverse, so an input that reduces to
  // zero would fail the check.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50; ++i) {
    uint8_t s[32];
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    fe f, inv, prod;
    fe_frombytes(f, s);
    fe_invert(inv, f);
    fe_mul(prod, f, inv);
    EXPECT_EQ(hex_of(prod), hex_of(small(1)));
  }
}

TEST(ScalarArithmetic, ReduceAndMulAddMatchLibsodium) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(11);
  std::vector<std::array<uint8_t, 64>> wide;
  std::array<uint8_t, 64> edge{};
  wide.push_back(edge);  // 0
  edge.fill(0xff);
  wide.push_back(edge);  // 2^512 - 1
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  edge.fill(0);
  std::copy(order.begin(), order.end(), edge.begin());
  wide.push_back(edge);  // L
  // The lowest byte of L is 0xed, so this gives 0xec and needs no borrow from the next byte.
  edge[0] -= 1;
  wide.push_back(edge);  // L - 1
  for (int i = 0; i < 200; ++i) {
    std::array<uint8_t, 64> r;
    for (auto& b : r) b = static_cast<uint8_t>(rng());
    wide.push_back(r);
  }
  for (const auto& x : wide) {
    uint8_t ours[32], theirs[32];
    sc_reduce(ours, x.data());
    crypto_core_ed25519_scalar_reduce(theirs, x.data());
    ASSERT_EQ(to_hex(ours, 32), to_hex(theirs, 32)) << to_hex(x.data(), 64);
  }

  // Overlapping triples reuse the edge values as operands. For i = 0, a is 0, b is 2^256 - 1 and c
  // is L, so the expected result is 0.
  for (int i = 0; i + 2 < static_cast<int>(wide.size()); ++i) {
    // Unreduced 256-bit inputs, as the clamped secret scalar is.
    const uint8_t* a = wide[i].data();
    const uint8_t* b = wide[i + 1].data() + 32;
    const uint8_t* c = wide[i + 2].data();
    uint8_t ours[32], ar[32], br[32], cr[32], ab[32], theirs[32];
    sc_muladd(ours, a, b, c);
    // libsodium's reduction reads 64 bytes. Only the low half is overwritten for each operand, so
    // the upper half stays zero throughout.
    uint8_t padded[64] = {};
    std::memcpy(padded, a, 32);
    crypto_core_ed25519_scalar_reduce(ar, padded);
    std::memcpy(padded, b, 32);
    crypto_core_ed25519_scalar_reduce(br, padded);
    std::memcpy(padded, c, 32);
    crypto_core_ed25519_scalar_reduce(cr, padded);
    crypto_core_ed25519_scalar_mul(ab, ar, br);
    crypto_core_ed25519_scalar_add(theirs, ab, cr);
    ASSERT_EQ(to_hex(ours, 32), to_hex(theirs, 32)) << i;
  }
}

TEST(ScalarMultiplication, FixedBaseAndDoubleScalarMatchLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(3);
  std::vector<std::array<uint8_t, 32>> scalars;
  std::array<uint8_t, 32> s{};
  s[0] = 1;
  scalars.push_back(s);
  s.fill(0xff);
  s[31] = 0x7f;  // the largest the fixed-base digits allow
  scalars.push_back(s);
  for (int i = 0; i < 40; ++i) {
    for (auto& b : s) b = static_cast<uint8_t>(rng());
    // Keeps the random scalars below 2^253; the larger range is covered by the fixed value above.
    s[31] &= 0x1f;
    scalars.push_back(s);
  }
  for (const auto& a : scalars) {
    ge_extended h;
    // Both sides are compared as encoded points, since projective coordinates of one point are not
    // unique.
    ge_scalarmult_base(h, a.data());
    ge_projective hp;
    ge_to_projective(hp, h);
    uint8_t ours[32], theirs[32];
    ge_encode(ours, hp);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(theirs, a.data()), 0);
    ASSERT_EQ(to_hex(ours, 32), to_hex(theirs, 32)) << to_hex(a.data(), 32);
  }

  // a*P + b*B with P = c*B, against libsodium's point arithmetic.
  for (size_t i = 0; i + 2 < scalars.size(); ++i) {
    const uint8_t* a = scalars[i].data();
    const uint8_t* b = scalars[i + 1].data();
    const uint8_t* c = scalars[i + 2].data();
    uint8_t p_enc[32], ap[32], bb[32], expected[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(p_enc, c), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ap, a, p_enc), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(bb, b), 0);
    ASSERT_EQ(crypto_core_ed25519_add(expected, ap, bb), 0);
    ge_extended p;
    ASSERT_EQ(ge_decode(p, p_enc), 0);
    ge_projective r;
    ge_double_scalarmult_vartime(r, a, p, b);
    uint8_t ours[32];
    ge_encode(ours, r);
    ASSERT_EQ(to_hex(ours, 32), to_hex(expected, 32)) << i;
  }
}

}  // namespace
