/*
 * Checks the one-shot hash and the init, update, final sequence against published digests and
 * libsodium. The streaming cases vary where the input is cut, because the digest must depend on
 * the bytes alone and not on how they were split. The last test covers null arguments, which must
 * report 1 and leave both the context and the output buffer as they were.
 */
#include "velk/core/sha512.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hex.h"

using velk::core::test::to_hex;

namespace {

std::string digest_hex(const std::string& msg) {
  uint8_t out[64];
  // A failed EXPECT does not stop the helper, so a digest string is still returned and the
  // caller's comparison runs too.
  EXPECT_EQ(sha512(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), out), 0);
  return to_hex(out, 64);
}

// The message is a std::string, so its data pointer is non-null even for the empty example.
struct ShaVector {
  std::string message;
  const char* digest;
};

// FIPS 180-4 examples: one block, a 56-byte message, and the 112-byte
// message whose padding needs a second block.
TEST(Sha512, StandardExamples) {
  const ShaVector vectors[] = {
      {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  for (const auto& v : vectors) EXPECT_EQ(digest_hex(v.message), v.digest) << "length " << v.message.size();
}

TEST(Sha512, MillionAInUnevenChunks) {
  // 997 is not a multiple of the 128-byte block (it leaves 101), so the chunk ends drift through
  // the block. 1003 full chunks cover 999991 bytes and the last update takes the remaining 9.
  const std::string chunk(997, 'a');
  sha512_context ctx;
  ASSERT_EQ(sha512_init(&ctx), 0);
  size_t left = 1000000;
  while (left > 0) {
    const size_t n = left < chunk.size() ? left : chunk.size();
    ASSERT_EQ(sha512_update(&ctx, reinterpret_cast<const uint8_t*>(chunk.data()), n), 0);
    left -= n;
  }
  uint8_t out[64];
  ASSERT_EQ(sha512_final(&ctx, out), 0);
  EXPECT_EQ(to_hex(out, 64),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b");
}

// Lengths around the padding and block boundaries, fed whole and in pieces
// of every awkward size, against libsodium.
TEST(Sha512, BoundaryLengthsAndSplitsMatchLibsodium) {
  ASSERT_GE(sodium_init(), 0);
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // Padding needs one byte plus a 16-byte length, so 111 bytes fill a block exactly (111 + 1 + 16
  // = 128) and 112 spill into another. 239 and 240 are the same edge one block later.
  const size_t lengths[] = {0, 1, 111, 112, 113, 127, 128, 129, 239, 240, 255, 256, 257, 300};
  const size_t pieces[] = {1, 3, 64, 111, 127, 128, 129};
  for (size_t len : lengths) {
    uint8_t expected[64];
    crypto_hash_sha512(expected, data.data(), len);
    uint8_t whole[64];
    ASSERT_EQ(sha512(data.data(), len, whole), 0);
    EXPECT_EQ(to_hex(whole, 64), to_hex(expected, 64)) << "length " << len;
    for (size_t piece : pieces) {
      sha512_context ctx;
      sha512_init(&ctx);
      // The last piece is cut to what remains: length 300 in pieces of 128 gives 128, 128 and 44.
      // Length 0 makes no update call, so final must work straight after init.
      for (size_t off = 0; off < len; off += piece) sha512_update(&ctx, data.data() + off, std::min(piece, len - off));
      uint8_t split[64];
      sha512_final(&ctx, split);
      EXPECT_EQ(to_hex(split, 64), to_hex(expected, 64)) << "length " << len << " piece " << piece;
    }
  }
}

TEST(Sha512, NullArgumentsChangeNothing) {
  EXPECT_EQ(sha512_init(nullptr), 1);
  const uint8_t byte = 'a';
  EXPECT_EQ(sha512_update(nullptr, &byte, 1), 1);

  sha512_context ctx;
  ASSERT_EQ(sha512_init(&ctx), 0);
  ASSERT_EQ(sha512_update(&ctx, reinterpret_cast<const uint8_t*>("ab"), 2), 0);
  // The refused update must not count its 5 bytes: length stays 2, and adding "c" afterwards still
  // gives the digest of "abc".
  EXPECT_EQ(sha512_update(&ctx, nullptr, 5), 1);
  EXPECT_EQ(ctx.length, 2u);
  ASSERT_EQ(sha512_update(&ctx, reinterpret_cast<const uint8_t*>("c"), 1), 0);
  uint8_t out[64];
  ASSERT_EQ(sha512_final(&ctx, out), 0);
  EXPECT_EQ(to_hex(out, 64), digest_hex("abc"));

  uint8_t untouched[64];
  // A known fill makes a stray write visible, as a refused call must not touch the output.
  std::fill(std::begin(untouched), std::end(untouched), 0x5a);
  EXPECT_EQ(sha512(nullptr, 3, untouched), 1);
  EXPECT_EQ(sha512_final(nullptr, untouched), 1);
  for (uint8_t b : untouched) ASSERT_EQ(b, 0x5a);
}

}  // namespace
