// Cross-checks against libsodium: same keys, byte-identical signatures
// (Ed25519 is deterministic), and each side verifies the other's output.
#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <vector>

#include "hex.h"
#include "velk/core/ed25519.h"

using velk::core::test::to_hex;

namespace {

// Feeds identical seeds and messages to both libraries and compares keys and signatures as hex
// text, so a mismatch prints readably. The random rounds use one generator with a fixed seed, so a
// failing round number points to the same data on each run with the same order of draws. The
// long-message case swaps random bytes for a computed pattern and signs with a single key pair.
TEST(Ed25519Oracle, RandomKeysAndMessagesAgreeWithLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(20261213);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    uint8_t seed[32];
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    // Lengths run from 0 to 299, so the empty message and messages of several 128-byte SHA-512
    // blocks both occur.
    std::vector<uint8_t> msg(rng() % 300);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());

    uint8_t pub[32], priv[64];
    ed25519_create_keypair(pub, priv, seed);
    uint8_t sodium_pub[32], sodium_priv[64];
    crypto_sign_seed_keypair(sodium_pub, sodium_priv, seed);
    ASSERT_EQ(to_hex(pub, 32), to_hex(sodium_pub, 32));
    // Both libraries lay the private key out alike, which is what lets LongMessage hand our key to
    // libsodium.
    ASSERT_EQ(to_hex(priv, 64), to_hex(sodium_priv, 64));

    uint8_t sig[64], sodium_sig[64];
    ed25519_sign(sig, msg.data(), msg.size(), priv);
    crypto_sign_detached(sodium_sig, nullptr, msg.data(), msg.size(), sodium_priv);
    ASSERT_EQ(to_hex(sig, 64), to_hex(sodium_sig, 64));

    EXPECT_EQ(crypto_sign_verify_detached(sig, msg.data(), msg.size(), pub), 0);
    // The success values differ: libsodium returns 0 for a valid signature, ed25519_verify returns
    // 1.
    EXPECT_EQ(ed25519_verify(sodium_sig, msg.data(), msg.size(), sodium_pub), 1);

    // A signature under one key fails under another.
    uint8_t other_seed[32], other_pub[32], other_priv[64];
    for (auto& b : other_seed) b = static_cast<uint8_t>(rng());
    ed25519_create_keypair(other_pub, other_priv, other_seed);
    EXPECT_EQ(ed25519_verify(sig, msg.data(), msg.size(), other_pub), 0);
  }
}

// A long message goes through many SHA-512 blocks on both hashing passes.
TEST(Ed25519Oracle, LongMessage) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<uint8_t> msg(100000);
  // Mixing in the high byte keeps the pattern from repeating every 256 bytes: index 0 gives 0,
  // index 256 gives 1.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i ^ (i >> 8));
  uint8_t seed[32] = {7};
  uint8_t pub[32], priv[64], sig[64], sodium_sig[64];
  ed25519_create_keypair(pub, priv, seed);
  ed25519_sign(sig, msg.data(), msg.size(), priv);
  crypto_sign_detached(sodium_sig, nullptr, msg.data(), msg.size(), priv);
  EXPECT_EQ(to_hex(sig, 64), to_hex(sodium_sig, 64));
  EXPECT_EQ(ed25519_verify(sig, msg.data(), msg.size(), pub), 1);
}

}  // namespace
