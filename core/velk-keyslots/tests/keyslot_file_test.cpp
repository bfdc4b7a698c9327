/*
 * Pins the key-slot file format byte for byte and checks that slots can be added, saved and opened
 * again. The format tests write CBOR by hand as hex and compare it with encode() and slot_aad(),
 * or feed it to KeySlotFile::parse() to see which variants are accepted and which are refused with
 * what text. The slot tests follow the whole path: add_slot() wraps a master key under a
 * key-encryption key and saves the file, parse() reads it back, and unwrap_slot() recovers the
 * master. Helpers fill ids and keys with easily recognised bytes.
 */
#include "velk/keyslots/keyslot_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <numeric>

#include "hex.h"
#include "temp_dir.h"
#include "velk/keyslots/keyslots_format.h"
#include "velk/keyslots/wrap.h"

namespace velk::keyslots {
namespace {

using test::hex;
using test::TempDir;
using test::unhex_bytes;

// Gives 00 01 .. 0F, so a swapped, shifted or lost byte shows up in a golden comparison.
std::array<std::byte, 16> counting_id() {
  std::array<std::byte, 16> id;
  for (int i = 0; i < 16; ++i) id[i] = std::byte(i);
  return id;
}

// Keys made with different fill bytes differ in every position, which is enough for a key that
// must not open a slot.
std::array<std::byte, 32> key_of(unsigned char fill) {
  std::array<std::byte, 32> k;
  k.fill(std::byte{fill});
  return k;
}

// Gives only the characters, without the CBOR head, so callers write the head themselves. A text
// string of fewer than 24 bytes has the head 0x60 plus its length: "version" has 7 characters and
// is written as "67" + text_hex("version").
std::string text_hex(std::string_view s) {
  std::string h = hex(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return h;
}

// The 82-byte associated data of a file slot with id 1, master_id 00..0F
// and key file /tmp/v/keyslots.key.
constexpr const char* kGoldenAad =
    "bf"
    "6776657273696f6e" "01"
    "696d61737465725f6964" "50000102030405060708090a0b0c0d0e0f"
    "67736c6f745f6964" "01"
    "646b696e64" "6466696c65"
    "6470617468" "732f746d702f762f6b6579736c6f74732e6b6579"
    "ff";

// These bytes are authenticated when a slot is wrapped, so any change to them, even to key order
// or map form, would stop existing slots from opening. If this test fails, the encoder is what
// changed; editing the golden string would only hide that.
TEST(SlotAad, GoldenBytesOfAFileSlot) {
  KeySlotFile file;
  file.master_id = counting_id();
  // The id is passed separately from the kind, so the associated data can be computed before a
  // slot exists in file.slots.
  auto aad = slot_aad(file, 1, FileSlot{"/tmp/v/keyslots.key"});
  EXPECT_EQ(aad.size(), 82u);
  EXPECT_EQ(hex(aad), kGoldenAad);
}

// The kind's entries must be encoded alike in the associated data and in the slot map. Only these
// entries can be compared, because the id has the key "slot_id" in one and "id" in the other.
TEST(SlotAad, KindEntriesAreTheSlotMapsBytes) {
  KeySlotFile file;
  file.master_id = counting_id();
  Slot slot{1, FileSlot{"/tmp/v/keyslots.key"}, {}, std::vector<std::byte>(48)};
  file.slots.push_back(slot);
  // Two hex digits stand for one byte, so the offset and the length below are doubled. Before the
  // kind come 1 byte of map head, 9 of version, 27 of master_id and 9 of slot_id, 46 together;
  // kind and path then take 10 + 25 = 35.
  std::string encoded = hex(file.encode());
  // "kind" "file" "path" <path>: bytes 46..80 of the associated data.
  std::string kind_entries = std::string(kGoldenAad).substr(2 * 46, 2 * 35);
  // The searched text starts with the slot's open map head and id 1 and ends with the "nonce" key,
  // so the entries must sit directly between the two.
  EXPECT_NE(encoded.find("bf6269640" "1" + kind_entries + "656e6f6e6365"), std::string::npos)
      << encoded;
}

// The top map and the slot array have definite lengths (a3, 81), whereas each slot is an
// indefinite map from bf to ff. The golden bytes hold the encoder to that mix, although the parser
// accepts other forms.
TEST(KeySlotFileEncode, GoldenBytesOfAKeystoreSlot) {
  KeySlotFile file;
  file.master_id = counting_id();
  Slot slot;
  slot.id = 1;
  slot.kind = KeystoreSlot{"Velk", "keyslots/000102030405060708090a0b0c0d0e0f"};
  // Rising values from A0 to B7 show that all 24 nonce bytes are written in order.
  for (int i = 0; i < 24; ++i) slot.nonce[i] = std::byte(0xA0 + i);
  slot.wrapped.assign(48, std::byte{0xCC});
  file.slots.push_back(slot);

  // The longer heads carry the length in a second byte: 7829 is a text of 41 characters
  // ("keyslots/" is 9, the hex id 32), 5818 is 24 bytes of nonce and 5830 is 48 bytes of wrapped
  // key.
  std::string expected = "a3" "67" + text_hex("version") + "01" + "69" + text_hex("master_id") +
                         "50000102030405060708090a0b0c0d0e0f" + "65" + text_hex("slots") + "81" +
                         "bf" + "62" + text_hex("id") + "01" + "64" + text_hex("kind") + "68" +
                         text_hex("keystore") + "67" + text_hex("service") + "64" +
                         text_hex("Velk") + "67" + text_hex("account") + "7829" +
                         text_hex("keyslots/000102030405060708090a0b0c0d0e0f") + "65" +
                         text_hex("nonce") + "5818" +
                         "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7" + "67" +
                         text_hex("wrapped") + "5830" + std::string(96, 'c') + "ff";
  EXPECT_EQ(hex(file.encode()), expected);
}

// Holds one slot of each kind with ids 1 to 5 in table order. Tests that change ids by index
// depend on that order.
KeySlotFile every_kind_file() {
  KeySlotFile file;
  file.master_id = counting_id();
  Salt salt;
  salt.fill(std::byte{0x5A});
  const SlotKind kinds[] = {KeystoreSlot{"Velk", "keyslots/00"},
                            PassphraseSlot{{65536, 3, 1}, salt}, RecoverySlot{salt},
                            FileSlot{"/v/keyslots.key"}, ExternalSlot{salt}};
  uint32_t id = 1;
  for (const auto& k : kinds) {
    // Braced initialisers run from left to right, so id++ takes effect before byte(id) is read.
    // The first slot has id 1 and is filled with 02, the last has id 5 and is filled with 06, so
    // no two slots share their bytes.
    Slot s{id++, k, {}, std::vector<std::byte>(48, std::byte(id))};
    s.nonce.fill(std::byte(id));
    file.slots.push_back(s);
  }
  return file;
}

TEST(KeySlotFileParse, RoundTripsEveryKind) {
  KeySlotFile file = every_kind_file();
  auto parsed = KeySlotFile::parse(file.encode());
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->version, 1u);
  EXPECT_EQ(parsed->master_id, file.master_id);
  // Compares whole slots in order, which covers the kind's own fields as well as id, nonce and
  // wrapped.
  EXPECT_EQ(parsed->slots, file.slots);
}

// Hand-written variants: indefinite top map, keys reordered, extra keys,
// tags, trailing bytes, chunked "wrapped", duplicate ids, empty slots.
TEST(KeySlotFileParse, LenientForms) {
  // The four pieces are complete key and value pairs, so a case can put them in any order.
  // slot_body holds four pairs (id, kind, path, nonce), which matters for definite slot maps: a6
  // is those four plus one extra key and wrapped, a9 is those four plus wrapped and four fields of
  // other kinds.
  const std::string master_id = "69" + text_hex("master_id") + "50" + std::string(32, '1');
  const std::string slot_body = "62" + text_hex("id") + "05" + "64" + text_hex("kind") + "64" +
                                text_hex("file") + "64" + text_hex("path") + "62" +
                                text_hex("/k") + "65" + text_hex("nonce") + "5818" +
                                std::string(48, '2');
  const std::string wrapped48 = "67" + text_hex("wrapped") + "5830" + std::string(96, '3');
  const std::string version = "67" + text_hex("version") + "01";
  struct Case {
    const char* name;
    std::string hex;
    std::size_t slots;
  };
  // The chunked case splits wrapped into 16 and 32 bytes, which must be joined to 48. In the case
  // with other kinds' fields, salt appears twice and service is a number; both pass because a file
  // slot skips these fields without checking them. Duplicate ids are accepted too, so a caller
  // can't take an id as unique.
  const Case cases[] = {
      {"indefinite top map, reordered", "bf" + master_id + "65" + text_hex("slots") + "9f" +
                                            "bf" + slot_body + wrapped48 + "ff" + "ff" + version +
                                            "ff",
       1},
      {"extra keys at top and in slot",
       "a4" + version + "63" + text_hex("xtr") + "a1" + "6161" + "80" + master_id + "65" +
           text_hex("slots") + "81" + "a6" + slot_body + "43" + "616263" + "f5" + wrapped48,
       1},
      {"tags in front of items", "c0a3" + version + master_id + "65" + text_hex("slots") +
                                     "d8" "18" "81" + "bf" + slot_body + "67" +
                                     text_hex("wrapped") + "c1" "5830" + std::string(96, '3') +
                                     "ff",
       1},
      {"chunked wrapped and trailing bytes",
       "a3" + version + master_id + "65" + text_hex("slots") + "81" + "bf" + slot_body + "67" +
           text_hex("wrapped") + "5f" + "5810" + std::string(32, '3') + "5820" +
           std::string(64, '3') + "ff" + "ff" + "deadbeef",
       1},
      {"fields of other kinds skipped in a file slot",
       "a3" + version + master_id + "65" + text_hex("slots") + "81" + "a9" + slot_body +
           wrapped48 + "64" + text_hex("salt") + "4100" + "64" + text_hex("salt") + "4100" +
           "67" + text_hex("service") + "01" + "66" + text_hex("params") + "a0",
       1},
      {"duplicate slot ids", "a3" + version + master_id + "65" + text_hex("slots") + "82" + "bf" +
                                 slot_body + wrapped48 + "ff" + "bf" + slot_body + wrapped48 +
                                 "ff",
       2},
      {"empty slots", "a3" + version + master_id + "65" + text_hex("slots") + "80", 0},
  };
  for (const Case& c : cases) {
    auto parsed = KeySlotFile::parse(unhex_bytes(c.hex));
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error().message();
    ASSERT_EQ(parsed->slots.size(), c.slots) << c.name;
    // With no slots there is nothing to index, so the empty case checks only the count.
    if (c.slots) {
      EXPECT_EQ(parsed->slots[0].id, 5u);
      EXPECT_EQ(std::get<FileSlot>(parsed->slots[0].kind).path, "/k");
      EXPECT_EQ(parsed->slots[0].wrapped.size(), 48u) << c.name;
    }
  }
}

// Each case has one fault in bytes that are otherwise well formed as far as the parser gets, so
// the expected text shows which check refused it. When several fields are absent, the first one is
// reported: with only version present that is master_id, not slots.
TEST(KeySlotFileParse, MalformedFiles) {
  const std::string version = "67" + text_hex("version");
  const std::string master_id = "69" + text_hex("master_id") + "50" + std::string(32, '1');
  const std::string slots = "65" + text_hex("slots");
  const std::string id = "62" + text_hex("id") + "01";
  const std::string kind = "64" + text_hex("kind");
  const std::string nonce = "65" + text_hex("nonce") + "5818" + std::string(48, '2');
  const std::string wrapped = "67" + text_hex("wrapped") + "4100";
  std::string deep;
  // Each 81 is an array holding one item, so this makes 300 nested arrays. They sit under an
  // unknown key, which shows that the nesting limit also holds for values that are merely skipped.
  for (int i = 0; i < 300; ++i) deep += "81";
  // Wraps the hex of one slot in a valid file, so only the slot can be at fault.
  auto file = [&](const std::string& slot) {
    return "a3" + version + "01" + master_id + slots + "81" + slot;
  };
  struct Case {
    const char* name;
    std::string hex;
    const char* text;
  };
  // Some pairs of cases mark a border. An indefinite master_id is refused even though its single
  // chunk has the right 16 bytes, while wrapped may be chunked. Version 2^32 is the first value
  // that no longer fits a u32 and fails as a bad value, not as an unsupported version.
  const Case cases[] = {
      {"empty file", "", "unexpected end of input at offset 0"},
      {"truncated", "a3" + version, "unexpected end of input"},
      {"top item not a map", "83010203", "invalid type: sequence, expected map"},
      {"master_id of 15 bytes",
       "a3" + version + "01" + "69" + text_hex("master_id") + "4f" + std::string(30, '1') + slots +
           "80",
       "invalid length 15, expected a byte array of length 16"},
      {"indefinite master_id",
       "a3" + version + "01" + "69" + text_hex("master_id") + "5f50" + std::string(32, '1') +
           "ff" + slots + "80",
       "invalid type: byte array, expected a byte array"},
      {"version 2^32",
       "a3" + version + "1b0000000100000000" + master_id + slots + "80",
       "invalid value: integer `4294967296`, expected u32"},
      {"version as text", "a3" + version + "6131" + master_id + slots + "80",
       "invalid type: string, expected u32"},
      {"missing version", "a2" + master_id + slots + "80", "missing field `version`"},
      {"missing master_id and slots", "a1" + version + "01", "missing field `master_id`"},
      {"slots not an array", "a3" + version + "01" + master_id + slots + "a0",
       "invalid type: map, expected array"},
      {"slot not a map", file("01"), "invalid type: integer `1`, expected map"},
      {"duplicate version", "a4" + version + "01" + version + "01" + master_id + slots + "80",
       "duplicate field `version`"},
      {"missing kind", file("a3" + id + nonce + wrapped), "missing field `kind`"},
      {"unknown kind", file("a4" + id + kind + "63" + text_hex("pin") + nonce + wrapped),
       "unknown variant `pin`, expected one of `keystore`, `passphrase`, `recovery`, `file`, "
       "`external`"},
      {"recovery without salt",
       file("a4" + id + kind + "68" + text_hex("recovery") + nonce + wrapped),
       "missing field `salt`"},
      {"nonce of 23 bytes",
       file("a5" + id + kind + "64" + text_hex("file") + "64" + text_hex("path") + "6161" + "65" +
            text_hex("nonce") + "5817" + std::string(46, '2') + wrapped),
       "invalid length 23, expected a byte array of length 24"},
      {"path given twice",
       file("a6" + id + kind + "64" + text_hex("file") + "64" + text_hex("path") + "6161" + "64" +
            text_hex("path") + "6162" + nonce + wrapped),
       "duplicate field `path`"},
      {"service not text",
       file("a6" + id + kind + "68" + text_hex("keystore") + "67" + text_hex("service") + "01" +
            "67" + text_hex("account") + "6161" + nonce + wrapped),
       "invalid type: integer `1`, expected a string"},
      {"missing wrapped",
       file("a4" + id + kind + "64" + text_hex("file") + "64" + text_hex("path") + "6161" + nonce),
       "missing field `wrapped`"},
      {"params without p_cost",
       file("a6" + id + kind + "6a" + text_hex("passphrase") + "66" + text_hex("params") + "a2" +
            "66" + text_hex("m_cost") + "01" + "66" + text_hex("t_cost") + "01" + "64" +
            text_hex("salt") + "50" + std::string(32, '5') + nonce + wrapped),
       "missing field `p_cost`"},
      {"key not a string", "a1" + std::string("01") + "01", "expected str or bytes"},
      {"too deep in a skipped entry", "a1" "6178" + deep + "01", "nesting limit exceeded"},
  };
  for (const Case& c : cases) {
    auto parsed = KeySlotFile::parse(unhex_bytes(c.hex));
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.error().kind(), KeySlotError::Kind::Invalid) << c.name;
    // Looks for a part of the message, because some messages go on after the expected text, for
    // example with an offset.
    EXPECT_NE(parsed.error().message().find(c.text), std::string::npos)
        << c.name << ": " << parsed.error().message();
    // rfind() from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(parsed.error().message().rfind("key-slot file is not valid: ", 0), 0u);
  }
}

// The version is valid CBOR and fits its type, so it must be reported as unsupported rather than
// as a malformed file. A user with a newer file then gets the real reason.
TEST(KeySlotFileParse, OtherVersionIsUnsupported) {
  KeySlotFile file;
  file.version = 2;
  auto parsed = KeySlotFile::parse(file.encode());
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "unsupported key-slot file version 2");
}

// Each test gets a new directory and a file description without slots. Nothing is on disk until
// the first add_slot(), which takes its target from file.path.
class AddSlotTest : public ::testing::Test {
 protected:
  AddSlotTest() {
    file.master_id = counting_id();
    file.path = dir / "keyslots.cbor";
  }
  TempDir dir;
  KeySlotFile file;
  // The two keys differ, so a mix-up of master and kek would show when the unwrapped bytes are
  // compared.
  std::array<std::byte, 32> master = key_of(0x4D);
  std::array<std::byte, 32> kek = key_of(0x4B);
};

// Numbering starts at 1 in an empty file. The saved file must be readable and writable by its
// owner alone, and the temporary it was written through must be gone.
TEST_F(AddSlotTest, FirstSlotIsOneAndTheFileParsesBack) {
  auto id = add_slot(file, master, FileSlot{"/v/keyslots.key"}, kek);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(*id, 1u);
  EXPECT_EQ(test::mode_of(file.path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "keyslots.cbor.tmp"));
  auto parsed = KeySlotFile::parse(test::read_file(file.path));
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->slots, file.slots);
  // 48 is the 32-byte master plus 16 bytes added by the wrapping.
  ASSERT_EQ(parsed->slots[0].wrapped.size(), 48u);
  auto unwrapped = unwrap_slot(*parsed, parsed->slots[0], kek);
  ASSERT_TRUE(unwrapped.ok());
  EXPECT_EQ(hex(unwrapped->span()), hex(master));
}

// After the changes the ids are 1, 5, 3, 4, 5. The largest is 5, so the new slot gets 6. The slots
// already there, including the two that share id 5, must come through the rewrite unchanged and in
// order, with the new one last.
TEST_F(AddSlotTest, NewIdIsAboveTheLargestAndCarriedSlotsSurvive) {
  KeySlotFile carried = every_kind_file();
  carried.slots[1].id = 5;
  carried.slots[2].id = 3;
  carried.path = file.path;
  auto before = carried.slots;
  auto id = add_slot(carried, master, FileSlot{"/v/keyslots.key"}, kek);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, 6u);
  auto parsed = KeySlotFile::parse(test::read_file(file.path));
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->slots.size(), 6u);
  EXPECT_EQ(std::vector<Slot>(parsed->slots.begin(), parsed->slots.begin() + 5), before);
  EXPECT_EQ(parsed->slots[5].id, 6u);
}

// One more than UINT32_MAX would wrap round to 0, so the call must fail, and it must do so before
// anything is appended.
TEST_F(AddSlotTest, LargestIdTakesNoMoreSlots) {
  file.slots.push_back({UINT32_MAX, FileSlot{"/k"}, {}, std::vector<std::byte>(48)});
  auto id = add_slot(file, master, FileSlot{"/v/keyslots.key"}, kek);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(file.slots.size(), 1u);
}

TEST_F(AddSlotTest, RefusedTemporaryNamesItAndLeavesTheFile) {
  ASSERT_TRUE(add_slot(file, master, FileSlot{"/v/keyslots.key"}, kek).ok());
  auto before = test::read_file(file.path);
  // A directory without write permission lets nobody but root create the temporary. Both branches
  // make the same step fail, so the checks below hold for either user.
  if (geteuid() == 0) {
    // root ignores directory modes; a directory in the temporary's place
    // refuses it just as well.
    std::filesystem::create_directory(dir / "keyslots.cbor.tmp");
  } else {
    chmod(dir.path().c_str(), 0500);
  }
  auto id = add_slot(file, master, KeystoreSlot{"Velk", "a"}, kek);
  // Restored before the assertions, since a failed ASSERT leaves the test at once and entries
  // can't be removed from a directory that isn't writable.
  chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().kind(), KeySlotError::Kind::Io);
  // The error names the temporary, since that is the path that could not be written, not
  // file.path.
  EXPECT_EQ(id.error().path(), dir / "keyslots.cbor.tmp");
  // After a failed save, memory and disk differ: the file still has its one old slot, while
  // file.slots has two. A caller that goes on using the object must expect that.
  EXPECT_EQ(test::read_file(file.path), before);
  EXPECT_EQ(file.slots.size(), 2u);  // kept in memory
}

// Shows that every field changed here is bound to the wrapping, either as associated data, as
// nonce or as ciphertext. All failures give the same message, so a caller can't tell a wrong key
// from a changed slot.
TEST_F(AddSlotTest, AnyChangeOrWrongKekIsWrongSecret) {
  ASSERT_TRUE(add_slot(file, master, KeystoreSlot{"Velk", "keyslots/x"}, kek).ok());
  struct Case {
    const char* name;
    std::function<void(KeySlotFile&)> change;
    std::array<std::byte, 32> kek;
  };
  // The changes are as small as possible: one bit of an id, nonce or ciphertext, one letter's case
  // in the service, one character more in the account. The first case changes nothing and only
  // swaps the key, 4C for 4B.
  const Case cases[] = {
      {"wrong kek", [](KeySlotFile&) {}, key_of(0x4C)},
      {"master_id byte", [](KeySlotFile& f) { f.master_id[3] ^= std::byte{1}; }, kek},
      {"slot id", [](KeySlotFile& f) { f.slots[0].id = 2; }, kek},
      {"kind", [](KeySlotFile& f) { f.slots[0].kind = FileSlot{"keyslots/x"}; }, kek},
      {"service", [](KeySlotFile& f) { std::get<KeystoreSlot>(f.slots[0].kind).service = "velk"; },
       kek},
      {"account", [](KeySlotFile& f) { std::get<KeystoreSlot>(f.slots[0].kind).account += "0"; },
       kek},
      {"nonce", [](KeySlotFile& f) { f.slots[0].nonce[0] ^= std::byte{1}; }, kek},
      {"wrapped", [](KeySlotFile& f) { f.slots[0].wrapped[47] ^= std::byte{1}; }, kek},
  };
  for (const Case& c : cases) {
    // Through the file bytes, as a tampered file would arrive.
    auto parsed = KeySlotFile::parse(test::read_file(file.path));
    ASSERT_TRUE(parsed.ok());
    c.change(*parsed);
    // Encoding and parsing again proves that the change is still a valid file, so the refusal
    // comes from unwrap_slot() and not from the parser.
    auto reparsed = KeySlotFile::parse(parsed->encode());
    ASSERT_TRUE(reparsed.ok());
    auto r = unwrap_slot(*reparsed, reparsed->slots[0], c.kek);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), "wrong secret (or tampered slot)") << c.name;
  }
}

// Key, nonce and associated data all match here, so the unwrapping itself succeeds and only the
// length check is left to refuse the result. That is why the error is an invalid file and not a
// wrong secret.
TEST(UnwrapSlot, PlaintextOfWrongLengthIsInvalid) {
  KeySlotFile file;
  file.master_id = counting_id();
  auto kek = key_of(9);
  // One byte below and one above the 32 that a master key must have.
  for (std::size_t n : {31u, 33u}) {
    Slot slot{1, FileSlot{"/k"}, {}, {}};
    std::vector<std::byte> plain(n, std::byte{7});
    slot.wrapped = wrap_master(kek, slot.nonce, plain, slot_aad(file, 1, slot.kind));
    auto r = unwrap_slot(file, slot, kek);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: wrapped master has wrong length");
  }
}

}  // namespace
}  // namespace velk::keyslots
