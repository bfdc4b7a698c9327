/*
 * Checks the table of function pointers that cipher_provider_setup fills, calling each operation
 * through it as a user of the table would. Cipher, HMAC and key derivation are compared with
 * published vectors, then given bad arguments one at a time. Operations return 0 for success and 1
 * for a refusal. Digests are chosen by id: 0 for SHA-1, 1 for SHA-256 and 2 for SHA-512. The
 * context argument is null in these calls, as the operations need no state from it.
 */
#include "velk/keyslots/cipher_provider.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hex.h"

namespace velk::keyslots {
namespace {

using test::hex;
using test::unhex;

class CipherProviderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(cipher_provider_setup(&p), 0); }
  // Starts zeroed, so an entry that setup leaves unset reads as null and not as garbage.
  cipher_provider p{};
};

TEST_F(CipherProviderTest, SetupFillsTheTableAndRefusesNull) {
  EXPECT_EQ(cipher_provider_setup(nullptr), 1);
  EXPECT_EQ(p.activate, nullptr);
  EXPECT_EQ(p.deactivate, nullptr);
  EXPECT_EQ(p.next, nullptr);
  EXPECT_STREQ(p.get_cipher(nullptr), "aes-256-cbc");
  EXPECT_GT(std::string(p.get_provider_name(nullptr)).size(), 0u);
  EXPECT_GT(std::string(p.get_provider_version(nullptr)).size(), 0u);
  EXPECT_EQ(p.get_key_sz(nullptr), 32);
  EXPECT_EQ(p.get_iv_sz(nullptr), 16);
  EXPECT_EQ(p.get_block_sz(nullptr), 16);
  EXPECT_EQ(p.fips_status(nullptr), 0);
  const unsigned char junk[4] = {1, 2, 3, 4};
  EXPECT_EQ(p.add_random(nullptr, junk, 4), 0);

  // Starts as some non-null pointer, its own address, so reading null afterwards proves that
  // ctx_init wrote to it. The same trick is used for ctx_free below.
  void* ctx = &ctx;
  EXPECT_EQ(p.ctx_init(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  ctx = &ctx;
  EXPECT_EQ(p.ctx_free(&ctx), 0);
  EXPECT_EQ(ctx, nullptr);
  // A null place for the context is accepted, not refused.
  EXPECT_EQ(p.ctx_init(nullptr), 0);
}

// An unknown id, negative ones included, yields size 0, which a caller must not take for a usable
// tag length.
TEST_F(CipherProviderTest, HmacSizeByAlgorithmId) {
  const std::pair<int, int> cases[] = {{0, 20}, {1, 32}, {2, 64}, {3, 0}, {-1, 0}, {99, 0}};
  for (auto [id, size] : cases) EXPECT_EQ(p.get_hmac_sz(nullptr, id), size) << id;
}

// NIST SP 800-38A F.2.5 / F.2.6 (CBC-AES256).
constexpr const char* kNistKey =
    "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
constexpr const char* kNistIv = "000102030405060708090a0b0c0d0e0f";
// Four 16-byte blocks, 64 bytes in all. The space between blocks is for reading and is skipped by
// unhex.
constexpr const char* kNistPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kNistCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST_F(CipherProviderTest, AesCbcMatchesNistVectorsBothWays) {
  auto key = unhex(kNistKey), iv = unhex(kNistIv);
  auto plain = unhex(kNistPlain), expected = unhex(kNistCipher);
  std::vector<unsigned char> out(plain.size());
  // Mode 1 encrypts and mode 0 decrypts.
  ASSERT_EQ(p.cipher(nullptr, 1, key.data(), 32, iv.data(), plain.data(), 64, out.data()), 0);
  EXPECT_EQ(hex(out), hex(expected));
  // Decrypts the published ciphertext, not the output above, so each direction is judged on its
  // own and two matching mistakes cannot cancel out.
  ASSERT_EQ(p.cipher(nullptr, 0, key.data(), 32, iv.data(), expected.data(), 64, out.data()), 0);
  EXPECT_EQ(hex(out), hex(plain));
  // One block alone: the first ciphertext block.
  ASSERT_EQ(p.cipher(nullptr, 1, key.data(), 32, iv.data(), plain.data(), 16, out.data()), 0);
  // Only 16 bytes are compared, because the rest of the buffer still holds the plaintext from the
  // previous call.
  EXPECT_EQ(hex(out.data(), 16), hex(expected.data(), 16));
}

TEST_F(CipherProviderTest, AesCbcPageRoundTripsInPlace) {
  std::vector<unsigned char> key(32, 0x42), iv(16, 0x07), page(4096);
  // 31 is odd, so the bytes run through all 256 values before repeating; index 9 gives 279, stored
  // as 23.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<unsigned char>(i * 31);
  auto original = page;
  ASSERT_EQ(p.cipher(nullptr, 1, key.data(), 32, iv.data(), page.data(), 4096, page.data()), 0);
  // Without this check, a cipher that did nothing would pass the round trip.
  EXPECT_NE(page, original);
  ASSERT_EQ(p.cipher(nullptr, 0, key.data(), 32, iv.data(), page.data(), 4096, page.data()), 0);
  EXPECT_EQ(page, original);
}

TEST_F(CipherProviderTest, CipherArgumentChecks) {
  unsigned char key[32] = {}, iv[16] = {}, in[32] = {}, out[32];
  struct Case {
    const char* name;
    int mode;
    const unsigned char* key;
    int key_sz;
    const unsigned char* iv;
    const unsigned char* in;
    int in_sz;
    unsigned char* out;
    int status;
  };
  // Input must be a whole number of 16-byte blocks, and zero blocks is valid. The length -16
  // divides evenly by 16, so it takes a separate sign check to refuse it.
  const Case cases[] = {
      {"valid", 1, key, 32, iv, in, 32, out, 0},
      {"empty input", 0, key, 32, iv, in, 0, out, 0},
      {"16-byte key", 1, key, 16, iv, in, 16, out, 1},
      {"15-byte input", 1, key, 32, iv, in, 15, out, 1},
      {"negative input", 1, key, 32, iv, in, -16, out, 1},
      {"null vector", 1, key, 32, nullptr, in, 16, out, 1},
      {"null key", 1, nullptr, 32, iv, in, 16, out, 1},
      {"null input", 1, key, 32, iv, nullptr, 16, out, 1},
      {"null output", 1, key, 32, iv, in, 16, nullptr, 1},
      {"mode 2", 2, key, 32, iv, in, 16, out, 1},
      {"mode -1", -1, key, 32, iv, in, 16, out, 1},
  };
  for (const Case& c : cases) {
    unsigned char sentinel[32];
    // Refilled for each case, since the valid one overwrites the shared output buffer.
    std::fill(std::begin(out), std::end(out), 0xEE);
    std::fill(std::begin(sentinel), std::end(sentinel), 0xEE);
    EXPECT_EQ(p.cipher(nullptr, c.mode, c.key, c.key_sz, c.iv, c.in, c.in_sz, c.out), c.status)
        << c.name;
    // A refused call must leave the output as it was, and so must a successful call with no input.
    if (c.status != 0 || c.in_sz == 0) {
      EXPECT_EQ(0, memcmp(out, sentinel, sizeof out)) << c.name << ": output touched";
    }
  }
}

// The source text names the standard and test case and is printed when a comparison fails; the tag
// is lower-case hex.
struct HmacVector {
  const char* source;
  int algorithm;
  std::vector<unsigned char> key;
  std::string data;
  const char* tag;
};

std::vector<HmacVector> hmac_vectors() {
  const std::string hi = "Hi There", jefe_data = "what do ya want for nothing?";
  const std::string big = "Test Using Larger Than Block-Size Key - Hash Key First";
  // Two short keys, of 20 and 4 bytes. The long keys below must exceed the digest's block to be
  // hashed first: 80 bytes is enough for SHA-1's 64-byte block, while 131 also exceeds SHA-512's
  // 128.
  const std::vector<unsigned char> k0b(20, 0x0b), jefe = {'J', 'e', 'f', 'e'};
  return {
      {"RFC 2202 #1", 0, k0b, hi, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"RFC 2202 #2", 0, jefe, jefe_data, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {"RFC 2202 #6", 0, std::vector<unsigned char>(80, 0xaa), big,
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"RFC 4231 #1 SHA-256", 1, k0b, hi,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 #1 SHA-512", 2, k0b, hi,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"RFC 4231 #2 SHA-256", 1, jefe, jefe_data,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 #2 SHA-512", 2, jefe, jefe_data,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"RFC 4231 #6 SHA-256", 1, std::vector<unsigned char>(131, 0xaa), big,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 #6 SHA-512", 2, std::vector<unsigned char>(131, 0xaa), big,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
  };
}

TEST_F(CipherProviderTest, HmacMatchesRfcVectorsWholeAndSplit) {
  for (const HmacVector& v : hmac_vectors()) {
    auto data = reinterpret_cast<const unsigned char*>(v.data.data());
    int n = static_cast<int>(v.data.size()), k = static_cast<int>(v.key.size());
    unsigned char out[64];
    // The provider's own size decides how much of the tag is compared, so a wrong size fails here
    // as well.
    int size = p.get_hmac_sz(nullptr, v.algorithm);
    // One input; the second input null, or present with a negative length.
    ASSERT_EQ(p.hmac(nullptr, v.algorithm, v.key.data(), k, data, n, nullptr, 0, out), 0);
    EXPECT_EQ(hex(out, size), v.tag) << v.source;
    // A negative second length means there is no second input, even though the pointer is valid. A
    // negative first length, in contrast, is refused.
    ASSERT_EQ(p.hmac(nullptr, v.algorithm, v.key.data(), k, data, n, data, -1, out), 0);
    EXPECT_EQ(hex(out, size), v.tag) << v.source << " (negative second length)";
    // The same message split over the two inputs, as a page and its number.
    ASSERT_EQ(p.hmac(nullptr, v.algorithm, v.key.data(), k, data, 3, data + 3, n - 3, out), 0);
    EXPECT_EQ(hex(out, size), v.tag) << v.source << " (split)";
  }
}

// Each refused call differs in one argument from a valid SHA-256 call with an 8-byte key and 8
// bytes of input, so the refusal can be traced to that argument.
TEST_F(CipherProviderTest, HmacArgumentChecks) {
  unsigned char key[8] = {}, in[8] = {}, out[64];
  EXPECT_EQ(p.hmac(nullptr, 3, key, 8, in, 8, nullptr, 0, out), 1);
  EXPECT_EQ(p.hmac(nullptr, -1, key, 8, in, 8, nullptr, 0, out), 1);
  EXPECT_EQ(p.hmac(nullptr, 1, key, -1, in, 8, nullptr, 0, out), 1);
  EXPECT_EQ(p.hmac(nullptr, 1, key, 8, in, -1, nullptr, 0, out), 1);
  EXPECT_EQ(p.hmac(nullptr, 1, nullptr, 8, in, 8, nullptr, 0, out), 1);
  EXPECT_EQ(p.hmac(nullptr, 1, key, 8, nullptr, 8, nullptr, 0, out), 1);
  EXPECT_EQ(p.hmac(nullptr, 1, key, 8, in, 8, nullptr, 0, nullptr), 1);
  // Empty key and empty input are valid.
  EXPECT_EQ(p.hmac(nullptr, 1, key, 0, in, 0, nullptr, 0, out), 0);
  // The tag of an empty message under an empty key, which shows that the call computed a real
  // result and did not just return early with 0.
  EXPECT_EQ(hex(out, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// Password and salt are std::string, not C strings, because one vector has zero bytes inside them.
struct Pbkdf2Vector {
  std::string password, salt;
  int iterations, length;
  const char* key;
};

TEST_F(CipherProviderTest, KdfMatchesRfc6070Vectors) {
  // SHA-1 yields 20 bytes per block, so the 25-byte key needs two blocks with the second cut
  // short, and the 16-byte key uses part of one. The explicit lengths 9 and 5 keep the text after
  // the embedded zero, where a plain literal would end at "pass".
  const Pbkdf2Vector vectors[] = {
      {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
       "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& v : vectors) {
    // Sized to exactly the requested length, so all the bytes compared below come from the
    // derivation.
    std::vector<unsigned char> out(v.length);
    ASSERT_EQ(p.kdf(nullptr, 0, reinterpret_cast<const unsigned char*>(v.password.data()),
                    static_cast<int>(v.password.size()),
                    reinterpret_cast<const unsigned char*>(v.salt.data()),
                    static_cast<int>(v.salt.size()), v.iterations, v.length, out.data()),
              0);
    EXPECT_EQ(hex(out), v.key) << v.password << " c=" << v.iterations;
  }
}

// The last call is valid, and each call before it changes one of its arguments. Iteration count
// and key length must be at least 1, unlike the HMAC lengths, where 0 is allowed.
TEST_F(CipherProviderTest, KdfArgumentChecks) {
  unsigned char pw[4] = {}, salt[4] = {}, out[16];
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, salt, 4, 0, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, salt, 4, -1, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, salt, 4, 2, 0, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, -1, salt, 4, 2, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, salt, -1, 2, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, nullptr, 4, salt, 4, 2, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, nullptr, 4, 2, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, salt, 4, 2, 16, nullptr), 1);
  EXPECT_EQ(p.kdf(nullptr, 3, pw, 4, salt, 4, 2, 16, out), 1);
  EXPECT_EQ(p.kdf(nullptr, 2, pw, 4, salt, 4, 2, 16, out), 0);
}

TEST_F(CipherProviderTest, RandomChecksArgumentsAndFills) {
  unsigned char buf[64];
  std::fill(std::begin(buf), std::end(buf), 0xAB);
  // Asking for zero bytes succeeds and must leave the buffer alone, which the 0xAB fill makes
  // visible.
  EXPECT_EQ(p.random(nullptr, buf, 0), 0);
  for (unsigned char b : buf) ASSERT_EQ(b, 0xAB);
  EXPECT_EQ(p.random(nullptr, nullptr, 16), 1);
  EXPECT_EQ(p.random(nullptr, buf, -1), 1);
  // Two 32-byte draws match by chance once in 2^256 tries, so equal results would mean that the
  // buffers were not filled with random bytes.
  unsigned char a[32], b[32];
  ASSERT_EQ(p.random(nullptr, a, 32), 0);
  ASSERT_EQ(p.random(nullptr, b, 32), 0);
  EXPECT_NE(hex(a, 32), hex(b, 32));
}

}  // namespace
}  // namespace velk::keyslots
