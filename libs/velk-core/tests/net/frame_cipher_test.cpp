// The link's AES-128-GCM must give the bytes mbedtls gives (the peer may
// run either), and must refuse anything whose tag does not match.
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <cstring>
#include <vector>

#include "../../src/net/frame_cipher.h"
#include "velk/core/net/handshake_format.h"

using namespace velk_c2c;

namespace {

using bytes = std::vector<uint8_t>;

// Repeatable filler that wraps modulo 256: seed 7 gives 7, 38, 69. As 31 is odd, 256 bytes pass
// before the sequence repeats.
bytes pattern(size_t n, uint8_t seed) {
  bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31);
  return out;
}

// Ciphertext followed by the tag, as mbedtls makes them.
bytes mbedtls_seal(const bytes& key, const bytes& nonce, const bytes& plain) {
  mbedtls_gcm_context ctx;
  mbedtls_gcm_init(&ctx);
  bytes out(plain.size() + kTagSize);
  EXPECT_EQ(mbedtls_gcm_setkey(&ctx, MBEDTLS_CIPHER_ID_AES, key.data(), 128), 0);
  // No additional data is passed, so the tag covers the ciphertext alone. It is written straight
  // behind the ciphertext, the layout seal() also produces, so the two outputs compare as whole
  // vectors.
  EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&ctx, MBEDTLS_GCM_ENCRYPT, plain.size(), nonce.data(), nonce.size(), nullptr, 0,
                                      plain.data(), out.data(), kTagSize, out.data() + plain.size()),
            0);
  mbedtls_gcm_free(&ctx);
  return out;
}

bytes seal(const bytes& key, const bytes& nonce, const bytes& plain) {
  bytes out(plain.size() + kTagSize);
  EXPECT_EQ(velk_gcm_seal(key.data(), nonce.data(), plain.data(), plain.size(), out.data(), out.data() + plain.size()),
            velk_gcm_result::ok);
  return out;
}

TEST(FrameCipher, KnownVectorOfTheGcmSpecification) {
  // Test case 2 of the GCM specification: zero key, zero IV, one zero block.
  bytes out = seal(bytes(16, 0), bytes(12, 0), bytes(16, 0));
  // The first row is the encrypted block, the second its 16-byte tag.
  const bytes expected = {0x03, 0x88, 0xda, 0xce, 0x60, 0xb6, 0xa3, 0x92, 0xf3, 0x28, 0xc2, 0xb9, 0x71, 0xb2, 0xfe, 0x78,
                          0xab, 0x6e, 0x47, 0xd4, 0x2c, 0xec, 0x13, 0xbd, 0xf5, 0x3a, 0x67, 0xb2, 0x12, 0x57, 0xbd, 0xdf};
  EXPECT_EQ(out, expected);
}

TEST(FrameCipher, SameBytesAsMbedtlsAndRoundTripsAtEveryFrameSize) {
  const bytes key = pattern(kKeySize, 7);
  const bytes nonce = pattern(kNonceSize, 99);
  // The sizes sit around the 16-byte AES block: 15, 16 and 17 cover a partial, a full and a
  // just-started second block. Size 0 leaves a tag and no ciphertext.
  for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{100}, size_t{16352},
                      size_t{70000}}) {
    SCOPED_TRACE(size);
    const bytes plain = pattern(size, static_cast<uint8_t>(size));
    const bytes sealed = seal(key, nonce, plain);
    EXPECT_EQ(sealed, mbedtls_seal(key, nonce, plain));
    // One byte more than needed keeps the buffer non-empty at size 0, so data() is a usable
    // pointer. The extra byte is dropped before the comparison.
    bytes opened(size + 1, 0xEE);
    EXPECT_EQ(velk_gcm_open(key.data(), nonce.data(), sealed.data(), size, sealed.data() + size, opened.data()),
              velk_gcm_result::ok);
    opened.pop_back();
    EXPECT_EQ(opened, plain);
  }
}

TEST(FrameCipher, TamperedFrameIsRefusedAndLeavesNoPlaintext) {
  const bytes key = pattern(kKeySize, 1);
  const bytes nonce = pattern(kNonceSize, 2);
  const bytes plain = pattern(64, 3);
  const bytes sealed = seal(key, nonce, plain);
  struct row {
    const char* what;
    size_t flip;  // byte of ciphertext||tag to change
    bool other_nonce;
  };
  // With 64 bytes of ciphertext, index 5 is inside it and 64 + 15 = 79 is the last tag byte. The
  // nonce row leaves the frame intact and ignores flip.
  const row rows[] = {{"ciphertext", 5, false}, {"tag", 64 + 15, false}, {"nonce", 0, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    bytes frame = sealed;
    bytes n = nonce;
    if (r.other_nonce) {
      n[11] ^= 1;
    } else {
      frame[r.flip] ^= 0x01;
    }
    // Filled with 0xAA so that the zeros expected below must have been written by the failed open,
    // not left from the allocation.
    bytes out(plain.size(), 0xAA);
    EXPECT_EQ(velk_gcm_open(key.data(), n.data(), frame.data(), plain.size(), frame.data() + plain.size(), out.data()),
              velk_gcm_result::auth_failed);
    EXPECT_EQ(out, bytes(plain.size(), 0));
  }
}

// A direction's kept context: per frame only the nonce is set, a changed key
// sets the context up again, and a refused frame does not spoil the next.
TEST(FrameCipher, KeptContextSealsAndOpensFrameAfterFrameLikeAFreshOne) {
  velk_gcm_ptr sealer, opener;
  // The first two keys are equal in value but stored apart, and the third differs. Over six frames
  // the key value therefore changes at i = 2, 3 and 5 and stays the same at 1 and 4.
  const bytes keys[] = {pattern(kKeySize, 5), pattern(kKeySize, 5), pattern(kKeySize, 6)};
  bytes nonce = pattern(kNonceSize, 9);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const bytes& key = keys[i % 3];
    // Each frame gets its own nonce, as GCM requires under one key.
    nonce[11] = static_cast<uint8_t>(i);
    const bytes plain = pattern(100 + i, static_cast<uint8_t>(i));
    bytes frame = plain;
    frame.resize(plain.size() + kTagSize);
    // Sealed in place: plaintext and ciphertext share the buffer, and the resize above made room
    // for the tag.
    ASSERT_EQ(velk_gcm_seal(sealer, key.data(), nonce.data(), frame.data(), plain.size(), frame.data(),
                            frame.data() + plain.size()),
              velk_gcm_result::ok);
    EXPECT_EQ(frame, mbedtls_seal(key, nonce, plain));
    // Frame 3 also brings a key change, so the opener meets the new key on a frame it must refuse.
    // The damage is done to a copy, and the good frame must then open with the same context, key
    // and nonce.
    if (i == 3) {
      bytes bad = frame;
      bad[0] ^= 1;
      EXPECT_EQ(velk_gcm_open(opener, key.data(), nonce.data(), bad.data(), plain.size(), bad.data() + plain.size(),
                              bad.data()),
                velk_gcm_result::auth_failed);
    }
    // Opened in place.
    ASSERT_EQ(velk_gcm_open(opener, key.data(), nonce.data(), frame.data(), plain.size(), frame.data() + plain.size(),
                            frame.data()),
              velk_gcm_result::ok);
    EXPECT_EQ(bytes(frame.begin(), frame.begin() + static_cast<long>(plain.size())), plain);
  }
}

}  // namespace
