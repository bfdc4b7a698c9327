// What verification accepts and refuses beyond the happy path. Where our
// rules are looser than libsodium's on purpose, the test shows both.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>

#include "hex.h"
#include "velk/core/ed25519.h"
#include "velk/core/sha512.h"

using velk::core::test::from_hex;

namespace {

struct SignedMessage {
  uint8_t pub[32];
  uint8_t priv[64];
  uint8_t sig[64];
  uint8_t msg[5] = {'h', 'e', 'l', 'l', 'o'};
};

class Ed25519VerifyRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
    ed25519_create_keypair(m.pub, m.priv, seed);
    ed25519_sign(m.sig, m.msg, sizeof m.msg, m.priv);
    ASSERT_EQ(verify(m.sig), 1);
  }
  int verify(const uint8_t sig[64]) const { return ed25519_verify(sig, m.msg, sizeof m.msg, m.pub); }
  SignedMessage m;
};

// Little-endian add of L, the group order.
void add_group_order(uint8_t s[32]) {
  const auto order = from_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned t = s[i] + order[i] + carry;
    s[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
}

TEST_F(Ed25519VerifyRules, SPlusOrderStillVerifies) {
  uint8_t sig[64];
  std::memcpy(sig, m.sig, 64);
  add_group_order(sig + 32);
  ASSERT_LT(sig[63], 0x20);  // S + L < 2^253
  EXPECT_EQ(verify(sig), 1);
  // libsodium refuses the same bytes: that difference is why this code exists.
  EXPECT_NE(crypto_sign_verify_detached(sig, m.msg, sizeof m.msg, m.pub), 0);
}

TEST_F(Ed25519VerifyRules, LastByteAtOrAbove0x20Refused) {
  for (uint8_t high : {0x20, 0x40, 0x80, 0xe0}) {
    uint8_t sig[64];
    std::memcpy(sig, m.sig, 64);
    sig[63] |= high;
    EXPECT_EQ(verify(sig), 0) << "bits " << int(high);
  }
  // S + nL for n >= 2 still satisfies the equation, so only the range rule
  // refuses it.
  for (int n : {2, 3, 15}) {
    uint8_t sig[64];
    std::memcpy(sig, m.sig, 64);
    for (int i = 0; i < n; ++i) add_group_order(sig + 32);
    ASSERT_GE(sig[63], 0x20);
    EXPECT_EQ(verify(sig), 0) << "S + " << n << "L";
  }
}

TEST_F(Ed25519VerifyRules, FlippedBitsRefused) {
  for (int bit : {0, 7, 100, 254, 255}) {  // R, including its sign bit
    uint8_t sig[64];
    std::memcpy(sig, m.sig, 64);
    sig[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(verify(sig), 0) << "R bit " << bit;
  }
  for (int bit : {0, 128, 250}) {  // S
    uint8_t sig[64];
    std::memcpy(sig, m.sig, 64);
    sig[32 + bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(verify(sig), 0) << "S bit " << bit;
  }
  for (int bit = 0; bit < 40; bit += 13) {  // message
    uint8_t msg[5];
    std::memcpy(msg, m.msg, 5);
    msg[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(ed25519_verify(m.sig, msg, sizeof msg, m.pub), 0) << "message bit " << bit;
  }
  EXPECT_EQ(ed25519_verify(m.sig, m.msg, sizeof m.msg - 1, m.pub), 0);  // truncated
}

TEST_F(Ed25519VerifyRules, UndecodablePublicKeysRefused) {
  struct Case {
    const char* why;
    const char* pub;
  };
  const Case cases[] = {
      // (y^2 - 1) / (d y^2 + 1) is not a square for y = 2 (checked by Euler's criterion).
      {"y = 2 has no x", "0200000000000000000000000000000000000000000000000000000000000000"},
      {"y = 7 has no x", "0700000000000000000000000000000000000000000000000000000000000000"},
      {"y = p is not canonical", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"},
      {"x = 0 with the sign bit set", "0100000000000000000000000000000000000000000000000000000000000080"},
  };
  for (const auto& c : cases) {
    const auto pub = from_hex(c.pub);
    EXPECT_EQ(ed25519_verify(m.sig, m.msg, sizeof m.msg, pub.data()), 0) << c.why;
  }
}

// With the identity as public key, k*A vanishes and R = S*B verifies for any
// message. Strict libraries refuse such keys; this verifier does not.
TEST_F(Ed25519VerifyRules, SmallOrderPublicKeyNotRejectedOutright) {
  const auto identity = from_hex("0100000000000000000000000000000000000000000000000000000000000000");
  // s*B for a known s: the public key of a seed is clamp(SHA-512(seed)[0..32)) * B.
  uint8_t seed[32] = {42};
  uint8_t s_times_b[32], priv[64];
  ed25519_create_keypair(s_times_b, priv, seed);
  uint8_t h[64];
  sha512(seed, 32, h);
  h[0] &= 248;
  h[31] &= 63;
  h[31] |= 64;
  std::memset(h + 32, 0, 32);
  uint8_t sig[64];
  std::memcpy(sig, s_times_b, 32);
  crypto_core_ed25519_scalar_reduce(sig + 32, h);  // S = s mod L

  for (const char* text : {"", "anything", "at all"}) {
    const auto* msg = reinterpret_cast<const uint8_t*>(text);
    EXPECT_EQ(ed25519_verify(sig, msg, std::strlen(text), identity.data()), 1) << text;
    EXPECT_NE(crypto_sign_verify_detached(sig, msg, std::strlen(text), identity.data()), 0);
  }
}

TEST_F(Ed25519VerifyRules, NullMessageWithLengthIsRefusedNotHashedAsEmpty) {
  uint8_t empty_sig[64];
  ed25519_sign(empty_sig, nullptr, 0, m.priv);
  ASSERT_EQ(ed25519_verify(empty_sig, nullptr, 0, m.pub), 1);
  EXPECT_EQ(ed25519_verify(empty_sig, nullptr, 5, m.pub), 0);

  uint8_t sig[64];
  ed25519_sign(sig, nullptr, 5, m.priv);
  EXPECT_EQ(ed25519_verify(sig, nullptr, 0, m.pub), 0);
}

}  // namespace
