/*
 * Checks key creation, signing and verification against published constants, with no second
 * library needed. The table is rebuilt on each call to rfc8032_vectors, and the later tests pick
 * entries from it by position, so the order of its first two rows matters. Hex text is decoded for
 * input and results are encoded again for comparison.
 */
#include <gtest/gtest.h>

#include <vector>

#include "hex.h"
#include "velk/core/ed25519.h"
#include "velk/core/sha512.h"

using velk::core::test::from_hex;
using velk::core::test::to_hex;

namespace {

// The keys and signature are lowercase hex, matching what to_hex produces; the message is raw
// bytes, so an empty one needs no special form.
struct Vector {
  const char* name;
  const char* seed;
  const char* pub;
  std::vector<uint8_t> message;
  const char* signature;
};

// The message of the last vector is the 64-byte digest itself, not the text "abc". It is computed
// with the library's own sha512, so a fault in that hash also breaks this vector.
std::vector<uint8_t> sha512_of_abc() {
  std::vector<uint8_t> out(64);
  sha512(reinterpret_cast<const uint8_t*>("abc"), 3, out.data());
  return out;
}

// RFC 8032 section 7.1.
std::vector<Vector> rfc8032_vectors() {
  // Row 0 must stay the empty message and row 1 must have a different key, because the tests below
  // index them.
  return {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", {},
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", {0x72},
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", {0xaf, 0x82},
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
       "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf", sha512_of_abc(),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
  };
}

TEST(Ed25519Vectors, KeypairSignAndVerifyReproduceRfc8032) {
  for (const auto& v : rfc8032_vectors()) {
    // Names the failing vector in the output, since all rows share the same assertions.
    SCOPED_TRACE(v.name);
    const auto seed = from_hex(v.seed);
    uint8_t pub[32], priv[64];
    ed25519_create_keypair(pub, priv, seed.data());
    EXPECT_EQ(to_hex(pub, 32), v.pub);
    EXPECT_EQ(to_hex(priv, 64), std::string(v.seed) + v.pub);  // seed || public key

    uint8_t sig[64];
    ed25519_sign(sig, v.message.data(), v.message.size(), priv);
    EXPECT_EQ(to_hex(sig, 64), v.signature);

    // Verification gets the published signature rather than the one just made, so it is tested
    // even when signing is wrong.
    const auto expected_sig = from_hex(v.signature);
    EXPECT_EQ(ed25519_verify(expected_sig.data(), v.message.data(), v.message.size(), pub), 1);
  }
}

TEST(Ed25519Vectors, EmptyMessageMayBeNull) {
  const auto v = rfc8032_vectors()[0];
  const auto seed = from_hex(v.seed);
  uint8_t pub[32], priv[64], sig[64];
  ed25519_create_keypair(pub, priv, seed.data());
  // A null pointer is accepted here because the length is 0; the result must equal the published
  // signature for the empty message.
  ed25519_sign(sig, nullptr, 0, priv);
  EXPECT_EQ(to_hex(sig, 64), v.signature);
  EXPECT_EQ(ed25519_verify(sig, nullptr, 0, pub), 1);
}

// The stored public half is what goes into the challenge hash, so a key pair
// whose halves disagree signs nothing that verifies under either key.
TEST(Ed25519Vectors, MismatchedPrivateKeyHalvesYieldUnverifiableSignatures) {
  const auto vs = rfc8032_vectors();
  const auto seed1 = from_hex(vs[0].seed);
  const auto pub2 = from_hex(vs[1].pub);
  uint8_t pub1[32], priv[64], sig[64];
  ed25519_create_keypair(pub1, priv, seed1.data());
  // Bytes 0 to 31 keep the first seed while bytes 32 to 63 become the second vector's public key.
  std::copy(pub2.begin(), pub2.end(), priv + 32);
  const uint8_t msg[] = {1, 2, 3};
  ed25519_sign(sig, msg, sizeof msg, priv);
  // Under pub1 the verifier hashes a different public key than the signer did; under pub2 the hash
  // agrees, but the secret scalar came from the other seed.
  EXPECT_EQ(ed25519_verify(sig, msg, sizeof msg, pub1), 0);
  EXPECT_EQ(ed25519_verify(sig, msg, sizeof msg, pub2.data()), 0);
}

}  // namespace
