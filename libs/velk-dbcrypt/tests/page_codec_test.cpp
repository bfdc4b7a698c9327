// The page codec alone: layout on disk, round trips, and every kind of
// tampering it must notice.
#include "page_codec.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "page_format.h"
#include "provider.h"
#include "velk/dbcrypt/dbcrypt.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::dbcrypt {
namespace {

using Page = std::vector<std::uint8_t>;

// Gives each test a codec with a fixed key and salt and one known plain page, so tests differ only
// in what they seal and how they alter it.
class PageCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The codec calls the provider table that install() fills, so this has to come before the
    // first page is sealed.
    ASSERT_EQ(install(keyslots::cipher_provider_setup), SQLITE_OK);
    std::uint8_t key[format::kKeySize];
    for (int i = 0; i < format::kKeySize; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    codec_ = std::make_unique<PageCodec>(key);
    std::uint8_t salt[format::kSaltSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_TRUE(codec_->set_salt(salt));
    plain_.assign(format::kPageSize, 0);
    // Page 1 is stored with the salt over these bytes, so its round trip matches only if the plain
    // page starts with the header text that decrypt puts back.
    std::memcpy(plain_.data(), format::kSqliteMagic, format::kSaltSize);
    for (int i = format::kSaltSize; i < format::kPayloadEnd; ++i) plain_[i] = static_cast<std::uint8_t>(i);
  }

  Page sealed(std::uint32_t pgno) {
    Page out(format::kPageSize);
    EXPECT_TRUE(codec_->encrypt(pgno, plain_.data(), out.data()));
    return out;
  }

  std::unique_ptr<PageCodec> codec_;
  Page plain_;
};

TEST_F(PageCodecTest, RoundTripsAndKeepsTheSaltInFrontOfPageOne) {
  for (std::uint32_t pgno : {1u, 2u, 70000u}) {
    const Page raw = sealed(pgno);
    if (pgno == 1) {
      EXPECT_EQ(std::memcmp(raw.data(), codec_->salt(), format::kSaltSize), 0);
    }
    // Offset 100 lies past the header text, where the plain bytes run from 100 to 131; finding
    // that run anywhere would mean payload was stored unencrypted.
    EXPECT_EQ(std::search(raw.begin(), raw.end(), plain_.begin() + 100, plain_.begin() + 132), raw.end());
    Page back(format::kPageSize);
    ASSERT_TRUE(codec_->decrypt(pgno, raw.data(), back.data())) << pgno;
    EXPECT_EQ(back, plain_) << pgno;
  }
}

TEST_F(PageCodecTest, EveryWriteTakesAFreshIv) {
  const Page a = sealed(3);
  const Page b = sealed(3);
  EXPECT_NE(Page(a.begin() + format::kIvOffset, a.begin() + format::kHmacOffset),
            Page(b.begin() + format::kIvOffset, b.begin() + format::kHmacOffset));
  // Page number and plaintext are the same, so only the IV can make the ciphertext differ; page 3
  // has no salt in front, so its first bytes are ciphertext too.
  EXPECT_NE(Page(a.begin(), a.begin() + 64), Page(b.begin(), b.begin() + 64));
}

TEST_F(PageCodecTest, RefusesTamperedMovedOrForeignPages) {
  const Page good = sealed(5);
  Page out(format::kPageSize);
  struct Case {
    const char* what;
    int flip_at;  // -1: none
    std::uint32_t pgno;
  };
  // The last case changes no byte: it opens page 5 as page 6, which fails because the tag also
  // covers the page number.
  const Case cases[] = {
      {"ciphertext", 10, 5},
      {"last ciphertext byte", format::kPayloadEnd - 1, 5},
      {"iv", format::kIvOffset + 3, 5},
      {"tag", format::kPageSize - 1, 5},
      {"other page number", -1, 6},
  };
  for (const Case& c : cases) {
    Page raw = good;
    if (c.flip_at >= 0) raw[c.flip_at] ^= 0x01;
    EXPECT_FALSE(codec_->decrypt(c.pgno, raw.data(), out.data())) << c.what;
  }
  // Another key, or the same key under another file salt.
  std::uint8_t other_key[format::kKeySize] = {};
  PageCodec other(other_key);
  ASSERT_TRUE(other.set_salt(codec_->salt()));
  EXPECT_FALSE(other.decrypt(5, good.data(), out.data()));
  std::uint8_t key[format::kKeySize];
  for (int i = 0; i < format::kKeySize; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  PageCodec resalted(key);
  // The HMAC key is derived from the salt, so under a new salt the old page's tag fails even with
  // the same key.
  ASSERT_TRUE(resalted.new_salt());
  EXPECT_FALSE(resalted.decrypt(5, good.data(), out.data()));
}

TEST_F(PageCodecTest, HmacKeyIsPbkdf2OverTheMaskedSalt) {
  // Recompute the tag the way the format defines it, through the provider.
  const Page raw = sealed(9);
  std::uint8_t key[format::kKeySize];
  for (int i = 0; i < format::kKeySize; ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t salt[format::kSaltSize];
  for (int i = 0; i < format::kSaltSize; ++i) salt[i] = codec_->salt()[i] ^ format::kHmacSaltMask;
  std::uint8_t hmac_key[format::kKeySize];
  ASSERT_EQ(provider().kdf(nullptr, kCipherHmacSha512, key, sizeof key, salt, sizeof salt,
                           2, sizeof hmac_key, hmac_key),
            0);
  const std::uint8_t pgno_le[4] = {9, 0, 0, 0};
  std::uint8_t tag[format::kHmacSize];
  // The tag covers the stored bytes up to its own offset, ciphertext and IV alike, then the page
  // number in little-endian order: 9 is 09 00 00 00.
  ASSERT_EQ(provider().hmac(nullptr, kCipherHmacSha512, hmac_key, sizeof hmac_key, raw.data(),
                            format::kHmacOffset, pgno_le, 4, tag),
            0);
  EXPECT_EQ(std::memcmp(tag, raw.data() + format::kHmacOffset, sizeof tag), 0);
}

}  // namespace
}  // namespace velk::dbcrypt
