/*
 * Tests the app credential file, a CBOR map of version, public key and sealed seed, through
 * AppCredential and real files in a temporary directory. The fixture opens the credential with a
 * chosen app name and master, and either returns it or gives the error text. Several tests first
 * let open create a good file, then take its fields apart to build variants by hand as hex. The
 * expected messages are spelled out, so rewording an error means changing them here.
 */
#include "velk/keyslots/app_credential.h"

#include <gtest/gtest.h>

#include "hex.h"
#include "temp_dir.h"
#include "velk/keyslots/sealed.h"
#include "velk/keyslots/sealed_format.h"

namespace velk::keyslots {
namespace {

using test::bytes_of;
using test::hex;
using test::TempDir;
using test::unhex_bytes;

// One repeated byte makes a master, so 0x4D and 0x4E below are simply two different masters.
std::array<std::byte, 32> credential_master_of(unsigned char fill) {
  std::array<std::byte, 32> m;
  m.fill(std::byte{fill});
  return m;
}

// Hex of the characters themselves, which keeps the CBOR field names readable in the cases below.
std::string credential_text_hex(std::string_view s) {
  return hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

// Pins the exact encoding. a3 opens a map of three pairs, 67, 66 and 6b are texts of 7, 6 and 11
// bytes, and 5820 and 5848 are byte strings of 32 and 72. With heads that makes 1 + 9 + 41 + 86 =
// 137 bytes.
TEST(AppCredentialEncode, GoldenBytes) {
  AppCredential c;
  c.pubkey.assign(32, std::byte{0x11});
  c.sealed_seed.assign(72, std::byte{0x22});
  auto bytes = c.encode();
  ASSERT_EQ(bytes.size(), 137u);
  EXPECT_EQ(hex(bytes), "a3" "67" + credential_text_hex("version") + "01" + "66" + credential_text_hex("pubkey") +
                            "5820" + std::string(64, '1') + "6b" + credential_text_hex("sealed_seed") +
                            "5848" + std::string(144, '2'));
}

class AppCredentialTest : public ::testing::Test {
 protected:
  // Reports a failure and returns null, so tests must assert on the result before using it.
  std::shared_ptr<AppSecrets> open(std::string_view app = "Velk", unsigned char m = 0x4D) {
    auto r = AppCredential::open(dir.path(), KeySlotFile{}, Key32(credential_master_of(m)), app,
                                 UnlockSource::KeyFile);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }
  // Gives "opened" on success, so a file that is wrongly accepted fails the comparison with the
  // expected message.
  std::string open_error(std::string_view app = "Velk", unsigned char m = 0x4D) {
    auto r = AppCredential::open(dir.path(), KeySlotFile{}, Key32(credential_master_of(m)), app,
                                 UnlockSource::KeyFile);
    return r.ok() ? "opened" : r.error().message();
  }
  std::filesystem::path file() const { return dir / "app-credential.cbor"; }
  void write(const std::string& hex_bytes) { test::write_file(file(), unhex_bytes(hex_bytes)); }
  // A record sealed under master 0x4D for "Velk" with `seed`, and `pubkey`.
  std::string record(std::span<const std::byte> seed, std::string pubkey_hex) {
    // The app name goes in as associated data, which is what ties a record to its app. The
    // caller's pubkey_hex must include its own CBOR head. The "58" head has a single length byte,
    // so the sealed blob may be at most 255 bytes; a 32-byte seed gives 72.
    auto sealed = seal(credential_master_of(0x4D), kLabelAppCredential, bytes_of("Velk"), seed);
    return "a3" "67" + credential_text_hex("version") + "01" + "66" + credential_text_hex("pubkey") + pubkey_hex +
           "6b" + credential_text_hex("sealed_seed") + "58" + hex(std::vector<unsigned char>{
                                                       static_cast<unsigned char>(sealed.size())}) +
           hex(sealed);
  }
  TempDir dir;
};

TEST_F(AppCredentialTest, MissingFileIsCreatedThenReadBack) {
  auto first = open();
  ASSERT_TRUE(first);
  EXPECT_EQ(test::read_file(file()).size(), 137u);
  EXPECT_EQ(test::mode_of(file()), 0600u);
  // Equal keys show that the second open read the file and did not generate a new pair.
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->credential().public_key, second->credential().public_key);
  EXPECT_EQ(hex(first->credential().seed.span()), hex(second->credential().seed.span()));
}

TEST_F(AppCredentialTest, OtherAppNameOrMasterIsNotSealedForApp) {
  ASSERT_TRUE(open());
  std::string expected = "app credential " + file().string() +
                         " was not sealed for app Other (vault created under another app "
                         "name, or tampered); wipe the vault to start fresh";
  EXPECT_EQ(open_error("Other"), expected);
  // The name is right but the master differs, and the message is the same, since both mistakes
  // show up as a blob that does not open.
  EXPECT_NE(open_error("Velk", 0x4E).find("was not sealed for app Velk"), std::string::npos);
}

TEST_F(AppCredentialTest, LenientFormsOpen) {
  auto created = open();
  ASSERT_TRUE(created);
  auto good = *AppCredential::parse(test::read_file(file()));
  std::string pub = hex(good.pubkey), sealed = hex(good.sealed_seed);
  const std::string v = "67" + credential_text_hex("version") + "01";
  const std::string p = "66" + credential_text_hex("pubkey") + "5820" + pub;
  const std::string s = "6b" + credential_text_hex("sealed_seed") + "5848" + sealed;
  std::string pub_as_ints = "9820";
  // CBOR holds integers below 24 in the head byte itself and puts larger ones after 18: 17 is
  // "11", 77 is "184d". The list head 9820 announces 32 items.
  for (std::byte b : good.pubkey) {
    unsigned x = std::to_integer<unsigned>(b);
    pub_as_ints += x < 24 ? hex(std::vector<unsigned char>{static_cast<unsigned char>(x)})
                          : "18" + hex(std::vector<unsigned char>{static_cast<unsigned char>(x)});
  }
  // In order: fields reversed; an unknown text key and a byte-string key, both skipped; a map of
  // indefinite length; tags before the map, a key and a value; the public key as a list of
  // integers; and the public key in two 16-byte chunks, with stray bytes after the record.
  const std::string cases[] = {
      "a3" + s + p + v,
      "a5" + v + "63" + credential_text_hex("xyz") + "a0" + p + "43" + "010203" + "f6" + s,
      "bf" + v + p + s + "ff",
      "c0a3" + v + "d818" + p + "6b" + credential_text_hex("sealed_seed") + "c2" "5848" + sealed,
      "a3" + v + "66" + credential_text_hex("pubkey") + pub_as_ints + s,
      "a3" + v + "66" + credential_text_hex("pubkey") + "5f" "5810" + pub.substr(0, 32) + "5810" +
          pub.substr(32) + "ff" + s + "00ff",
  };
  for (const auto& c : cases) {
    write(c);
    auto opened = open();
    ASSERT_TRUE(opened) << c;
    EXPECT_EQ(opened->credential().public_key, created->credential().public_key);
  }
}

TEST_F(AppCredentialTest, MalformedFilesAreInvalidCredential) {
  const std::string v = "67" + credential_text_hex("version");
  const std::string p = "66" + credential_text_hex("pubkey") + "5820" + std::string(64, '1');
  const std::string s = "6b" + credential_text_hex("sealed_seed") + "5848" + std::string(144, '2');
  // Covers truncation, wrong types, range, repeated and missing fields, and an unknown version.
  // For instance "20" encodes -1, and 4294967296 is one more than a u32 can hold.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of input at offset 0"},
      {"a3" + v, "unexpected end of input"},
      {"80", "invalid type: sequence, expected map"},
      {"a1" "01" "01", "invalid type: integer `1`, expected str or bytes"},
      {"a3" + v + "01" + "66" + credential_text_hex("pubkey") + "6161" + s,
       "invalid type: string, expected byte buffer"},
      {"a3" + v + "20" + p + s, "unexpected negative integer"},
      {"a3" + v + "1b0000000100000000" + p + s,
       "invalid value: integer `4294967296`, expected u32"},
      {"a4" + v + "01" + p + p + s, "duplicate field `pubkey`"},
      {"a2" + v + "01" + s, "missing field `pubkey`"},
      {"a0", "missing field `version`"},
      {"a3" + v + "02" + p + s, "unsupported version 2"},
      {"a3" + v + "01" + p + "6b" + credential_text_hex("sealed_seed") + "ff", "syntax error at offset"},
  };
  for (const auto& [bytes, text] : cases) {
    write(bytes);
    std::string e = open_error();
    // The prefix must stand at the very start, while the detail may appear anywhere after it.
    EXPECT_EQ(e.rfind("app credential file is not valid: ", 0), 0u) << bytes << ": " << e;
    EXPECT_NE(e.find(text), std::string::npos) << bytes << ": " << e;
  }
}

TEST_F(AppCredentialTest, SeedAndPublicKeyChecks) {
  ASSERT_TRUE(open());
  auto good = *AppCredential::parse(test::read_file(file()));
  std::array<std::byte, 31> short_seed{};
  std::array<std::byte, 32> seed{};
  // These blobs all open correctly, so the checks after unsealing are what fails: a 31-byte seed,
  // a public key cut to 31 bytes, and a full-length public key that belongs to another seed.
  const std::pair<std::string, std::string> cases[] = {
      {record(short_seed, "5820" + hex(good.pubkey)),
       "app credential file is not valid: seed is not 32 bytes"},
      {record(seed, "581f" + hex(good.pubkey).substr(0, 62)),
       "app credential file is not valid: public key does not match sealed seed"},
      {record(seed, "5820" + hex(good.pubkey)),
       "app credential file is not valid: public key does not match sealed seed"},
  };
  for (const auto& [bytes, text] : cases) {
    write(bytes);
    EXPECT_EQ(open_error(), text);
  }
  // 0x27 is 39 bytes, one short of the 24-byte nonce plus 16-byte tag. The error comes from
  // open_sealed and keeps its key-slot wording.
  write("a3" "67" + credential_text_hex("version") + "01" + "66" + credential_text_hex("pubkey") + "5820" +
        hex(good.pubkey) + "6b" + credential_text_hex("sealed_seed") + "5827" + std::string(78, '0'));
  EXPECT_EQ(open_error(), "key-slot file is not valid: sealed blob too short");
}

// On Linux a directory can be opened read-only and fails at the first read, so this exercises the
// read error rather than the open error.
TEST_F(AppCredentialTest, DirectoryInPlaceIsIo) {
  std::filesystem::create_directory(file());
  EXPECT_EQ(open_error(), file().string() + ": Is a directory");
}

}  // namespace
}  // namespace velk::keyslots
