// The provider reuses per-thread OpenSSL contexts on the page path: these
// tests check that doing so allocates nothing after a thread's first call,
// never mixes keys, algorithms or directions between calls, and holds up
// with many threads calling at once.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hex.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::keyslots {
namespace {

using test::hex;

// Every allocation OpenSSL makes in this process goes through these.
std::atomic<long> g_openssl_allocations{0};

// The counter is atomic because OpenSSL may allocate from several threads. The file and line
// arguments are ignored.
void* counting_malloc(std::size_t n, const char*, int) {
  ++g_openssl_allocations;
  return std::malloc(n);
}
// Growing a block counts as an allocation too, so a buffer that creeps up in size would be
// noticed.
void* counting_realloc(void* p, std::size_t n, const char*, int) {
  ++g_openssl_allocations;
  return std::realloc(p, n);
}
// Frees are not counted, but the hook is still needed: blocks from the two functions above must go
// back to the same allocator.
void counting_free(void* p, const char*, int) { std::free(p); }

// Must run before OpenSSL's first allocation, hence at start-up.
const bool g_counting =
    CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) == 1;

constexpr int kPage = 4096;

struct PageFixture {
  PageFixture() : page(kPage), out(kPage) {
    // The pattern steps by 7 and wraps at 256, so index 0 gives 3, index 36 gives 255 and index 37
    // gives 6. Neighbouring blocks differ, which makes misplaced data visible.
    for (int i = 0; i < kPage; ++i) page[i] = static_cast<unsigned char>(i * 7 + 3);
    key.fill(0x42);
    hmac_key.fill(0x24);
    iv.fill(0x07);
  }
  std::array<unsigned char, 32> key{}, hmac_key{};
  std::array<unsigned char, 16> iv{};
  std::vector<unsigned char> page, out;
  // Page number 7 in little-endian bytes, passed as the second HMAC input.
  std::array<unsigned char, 4> pgno{7, 0, 0, 0};
};

class CipherProviderReuseTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from calling through an unfilled table.
  void SetUp() override { ASSERT_EQ(cipher_provider_setup(&p), 0); }
  cipher_provider p{};
};

TEST_F(CipherProviderReuseTest, PagePathAllocatesNothingAfterAThreadsFirstCall) {
  // The hooks are refused once OpenSSL has allocated. The counter would then stay at 0 and the
  // test would pass without measuring anything, so it is skipped.
  if (!g_counting) GTEST_SKIP() << "OpenSSL allocated before the counters could be installed";
  PageFixture f;
  unsigned char tag[64];
  // Results are gathered with &= and not &&, so a failure does not stop the later calls from
  // running.
  auto page_calls = [&] {
    bool ok = true;
    // Going through all three digests also covers the switch between them. The 200-byte key below
    // exceeds the largest block, 128 bytes for SHA-512.
    for (int algorithm : {kCipherHmacSha1, kCipherHmacSha256, kCipherHmacSha512}) {
      ok &= p.hmac(nullptr, algorithm, f.hmac_key.data(), 32, f.page.data(), kPage,
                   f.pgno.data(), 4, tag) == kCipherOk;
      // A key longer than the hash block is hashed first, on the same contexts.
      ok &= p.hmac(nullptr, algorithm, f.page.data(), 200, f.page.data(), 64, nullptr, 0, tag) ==
            kCipherOk;
    }
    ok &= p.cipher(nullptr, kCipherEncrypt, f.key.data(), 32, f.iv.data(), f.page.data(), kPage,
                   f.out.data()) == kCipherOk;
    // Decrypts in place, with the same buffer as input and output.
    ok &= p.cipher(nullptr, kCipherDecrypt, f.key.data(), 32, f.iv.data(), f.out.data(), kPage,
                   f.out.data()) == kCipherOk;
    ok &= p.random(nullptr, f.iv.data(), 16) == kCipherOk;
    return ok;
  };
  ASSERT_TRUE(page_calls());  // makes this thread's contexts
  // Taken after the warm-up call, so the contexts made there are not counted.
  const long before = g_openssl_allocations.load();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(page_calls());
  EXPECT_EQ(g_openssl_allocations.load() - before, 0);
}

TEST_F(CipherProviderReuseTest, ReusedContextsTakeEachCallsKeyAlgorithmAndDirection) {
  // Interleave keys, algorithms and directions on one thread and compare
  // each result with a one-shot computation on fresh OpenSSL state.
  PageFixture f;
  // Indexed by the provider's algorithm id: 0, 1 and 2 are SHA-1, SHA-256 and SHA-512.
  const EVP_MD* mds[] = {EVP_sha1(), EVP_sha256(), EVP_sha512()};
  for (int round = 0; round < 6; ++round) {
    // Rounds 0 to 5 give 0, 1, 2, 0, 1, 2, so each digest comes back once with a different key
    // after the others have used the contexts.
    const int algorithm = round % 3;
    f.hmac_key.fill(static_cast<unsigned char>(round));
    unsigned char tag[64], expected[64];
    unsigned int expected_sz = 0;
    // The one-shot HMAC takes a single input, so page and number are joined into 4100 bytes. Equal
    // tags show that the provider hashes its two inputs in that order.
    std::vector<unsigned char> whole(f.page);
    whole.insert(whole.end(), f.pgno.begin(), f.pgno.end());
    ASSERT_EQ(p.hmac(nullptr, algorithm, f.hmac_key.data(), 32, f.page.data(), kPage,
                     f.pgno.data(), 4, tag),
              0);
    ASSERT_NE(HMAC(mds[algorithm], f.hmac_key.data(), 32, whole.data(), whole.size(), expected,
                   &expected_sz),
              nullptr);
    // Only the first expected_sz bytes are set, 20 for SHA-1, so no more are compared.
    EXPECT_EQ(hex(tag, expected_sz), hex(expected, expected_sz)) << "round " << round;

    f.key.fill(static_cast<unsigned char>(0x80 + round));
    std::vector<unsigned char> sealed(kPage), opened(kPage);
    ASSERT_EQ(p.cipher(nullptr, kCipherEncrypt, f.key.data(), 32, f.iv.data(), f.page.data(),
                       kPage, sealed.data()),
              0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, f.key.data(), f.iv.data()), 1);
    // The page is whole blocks without padding. With padding on, the update call would hold back
    // the last 16 bytes.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    ASSERT_EQ(EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), kPage), 1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(opened, f.page) << "round " << round;
    ASSERT_EQ(p.cipher(nullptr, kCipherDecrypt, f.key.data(), 32, f.iv.data(), sealed.data(),
                       kPage, opened.data()),
              0);
    EXPECT_EQ(opened, f.page) << "round " << round;
  }
}

TEST_F(CipherProviderReuseTest, ManyThreadsAtOnceGetTheSameResults) {
  PageFixture f;
  std::vector<unsigned char> sealed(kPage);
  unsigned char tag[64];
  // The reference page and tag are computed before any thread starts; afterwards the threads only
  // read them.
  ASSERT_EQ(p.cipher(nullptr, kCipherEncrypt, f.key.data(), 32, f.iv.data(), f.page.data(), kPage,
                     sealed.data()),
            0);
  ASSERT_EQ(p.hmac(nullptr, kCipherHmacSha512, f.hmac_key.data(), 32, sealed.data(), kPage,
                   f.pgno.data(), 4, tag),
            0);
  // Threads count failures here and the main thread alone asserts, since a fatal assertion would
  // leave just the lambda.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Locals are captured by reference, so the threads must be joined before this function
    // returns. Each thread writes to its own buffers.
    threads.emplace_back([&] {
      std::vector<unsigned char> mine(kPage), back(kPage);
      unsigned char my_tag[64];
      // Six threads of 200 rounds make 1200 rounds, each an encryption, a tag and a decryption, to
      // give calls many chances to overlap.
      for (int i = 0; i < 200; ++i) {
        bool ok = p.cipher(nullptr, kCipherEncrypt, f.key.data(), 32, f.iv.data(), f.page.data(),
                           kPage, mine.data()) == 0 &&
                  p.hmac(nullptr, kCipherHmacSha512, f.hmac_key.data(), 32, mine.data(), kPage,
                         f.pgno.data(), 4, my_tag) == 0 &&
                  p.cipher(nullptr, kCipherDecrypt, f.key.data(), 32, f.iv.data(), mine.data(),
                           kPage, back.data()) == 0;
        if (!ok || mine != sealed || back != f.page || hex(my_tag, 64) != hex(tag, 64)) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace velk::keyslots
