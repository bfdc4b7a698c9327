/*
 * Checks the two layers built on a 32-byte master: keys derived per label, and blobs sealed under
 * such a label. Derivation is compared with a second HKDF computed here from plain HMAC calls, so
 * an error in derive_key cannot hide in its own expected value. Sealing is checked by opening
 * again, then by changing one input at a time and expecting the same error for each. Masters are
 * one repeated byte, which keeps cases repeatable and makes a different master easy to name.
 */
#include "velk/keyslots/sealed.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <set>

#include "hex.h"
#include "velk/keyslots/sealed_format.h"

namespace velk::keyslots {
namespace {

using test::bytes_of;
using test::hex;

std::array<std::byte, 32> master_of(unsigned char fill) {
  std::array<std::byte, 32> m;
  m.fill(std::byte{fill});
  return m;
}

// HKDF-SHA-256 written out with libsodium's HMAC, as an independent oracle.
std::string hkdf_oracle(const std::array<std::byte, 32>& master, std::string_view label) {
  unsigned char zeros[32] = {}, prk[32], okm[32];
  crypto_auth_hmacsha256_state st;
  // The extract step runs without a salt: the key length passed is 0, so the array only supplies a
  // pointer.
  crypto_auth_hmacsha256_init(&st, zeros, 0);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(master.data()), 32);
  crypto_auth_hmacsha256_final(&st, prk);
  // The output wanted is 32 bytes, exactly one SHA-256 block, so expansion is a single HMAC over
  // the info and the counter byte 1, with no loop.
  std::string info = std::string(kAtRestInfoPrefix) + std::string(label) + '\x01';
  crypto_auth_hmacsha256_init(&st, prk, 32);
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(info.data()),
                                info.size());
  crypto_auth_hmacsha256_final(&st, okm);
  return hex(okm, 32);
}

TEST(DeriveKey, IsHkdfSha256WithTheAtRestInfo) {
  auto master = master_of(0x11);
  for (std::string_view label : {"ds", "rendered", "sync_progress", "app-credential-v1", ""}) {
    EXPECT_EQ(hex(derive_key(master, label).span()), hkdf_oracle(master, label)) << label;
  }
}

TEST(DeriveKey, LabelsGiveIndependentStableKeys) {
  auto master = master_of(0x22);
  std::set<std::string> keys;
  for (std::string_view label : {kLabelDs, kLabelRendered, kLabelSyncProgress}) {
    std::string k = hex(derive_key(master, label).span());
    EXPECT_EQ(k, hex(derive_key(master, label).span()));
    keys.insert(k);
  }
  // A set drops duplicates, so two labels sharing a key would leave fewer than three entries.
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_NE(hex(derive_key(master_of(0x23), kLabelDs).span()),
            hex(derive_key(master, kLabelDs).span()));
}

TEST(DeriveKey, RawKeyLiteralIsSixtyFourLowerHexDigitsQuoted) {
  auto key = derive_key(master_of(0x33), kLabelDs);
  std::string lit = raw_key_literal(key);
  // 67 is two characters for x', 64 hex digits for the 32 key bytes, and the closing quote.
  ASSERT_EQ(lit.size(), 67u);
  EXPECT_EQ(lit.substr(0, 2), "x'");
  EXPECT_EQ(lit.back(), '\'');
  EXPECT_EQ(lit.substr(2, 64), hex(key.span()));
}

TEST(Seal, RoundTripsWithFreshNonces) {
  auto master = master_of(0x44);
  auto aad = bytes_of("Velk"), plain = bytes_of("thirty-two bytes of seed material");
  auto a = seal(master, kLabelAppCredential, aad, plain);
  auto b = seal(master, kLabelAppCredential, aad, plain);
  EXPECT_EQ(a.size(), plain.size() + 40);
  // Master, label, associated data and plaintext are equal in both calls, so only a fresh nonce
  // can make the blobs differ.
  EXPECT_NE(a, b);
  for (const auto& blob : {a, b}) {
    auto opened = open_sealed(master, kLabelAppCredential, aad, blob);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(hex(opened->span()), hex(plain));
  }
}

TEST(Seal, EmptyPlaintextGivesFortyBytes) {
  auto master = master_of(0x45);
  auto blob = seal(master, kLabelCorePin, bytes_of("Velk"), {});
  ASSERT_EQ(blob.size(), 40u);
  auto opened = open_sealed(master, kLabelCorePin, bytes_of("Velk"), blob);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened->size(), 0u);
}

TEST(Seal, EveryMismatchIsWrongSecret) {
  auto master = master_of(0x55);
  auto aad = bytes_of("Velk");
  auto blob = seal(master, kLabelCorePin, aad, bytes_of("core key"));
  struct Case {
    const char* name;
    std::array<std::byte, 32> master;
    std::string_view label;
    std::vector<std::byte> aad;
    std::vector<std::byte> blob;
  };
  // The 40-byte blob is just long enough to pass the length check, so it must fail at
  // authentication, not as an invalid file.
  std::vector<Case> cases = {
      {"other master", master_of(0x56), kLabelCorePin, aad, blob},
      {"other label", master, kLabelAppCredential, aad, blob},
      {"other app name", master, kLabelCorePin, bytes_of("Other"), blob},
      {"40 bytes not from seal", master, kLabelCorePin, aad, std::vector<std::byte>(40)},
  };
  // Flipping one bit in each position in turn covers the 40 bytes of overhead as well as the
  // encrypted text.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto changed = blob;
    changed[i] ^= std::byte{0x01};
    cases.push_back({"changed byte", master, kLabelCorePin, aad, changed});
  }
  for (const Case& c : cases) {
    auto r = open_sealed(c.master, c.label, c.aad, c.blob);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind(), KeySlotError::Kind::WrongSecret) << c.name;
    EXPECT_EQ(r.error().message(), "wrong secret (or tampered slot)");
  }
}

TEST(Seal, ShortBlobIsInvalid) {
  // 39 is one byte below the smallest blob, the sealed empty plaintext, and gets its own message
  // instead of the wrong-secret one.
  auto r = open_sealed(master_of(1), kLabelCorePin, {}, std::vector<std::byte>(39));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "key-slot file is not valid: sealed blob too short");
}

}  // namespace
}  // namespace velk::keyslots
