/*
 * Checks how key-encryption keys are kept, in the platform keystore or in a key file. The keystore
 * tests install a FakeStore behind the probe, call keystore_available() so that the probe runs,
 * and then store and fetch keys through the helper-thread functions, using the fake's switches to
 * force failures. One test follows a keystore slot from the stored key to the unwrapped master.
 * The key-file tests use real files in a temporary directory and check permissions, reuse and
 * exact error texts.
 */
#include "velk/keyslots/keystore.h"

#include <gtest/gtest.h>

#include "fake_store.h"
#include "hex.h"
#include "temp_dir.h"
#include "velk/keyslots/key_file.h"

namespace velk::keyslots {
namespace {

using test::FakeStore;
using test::install_store;
using test::TempDir;

// The first id shows that leading zeros are kept (00, 01), the second that letters are lower case.
// Stored items are found by this name, so a change of format would lose them.
TEST(KeystoreEntryName, IsKeyslotsAndLowerHex) {
  std::array<std::byte, 16> id;
  for (int i = 0; i < 16; ++i) id[i] = std::byte(i);
  EXPECT_EQ(keystore_entry_name(id), "keyslots/000102030405060708090a0b0c0d0e0f");
  id.fill(std::byte{0xAB});
  EXPECT_EQ(keystore_entry_name(id), "keyslots/abababababababababababababababab");
}

class KeystoreTest : public ::testing::Test {
 protected:
  // Installing the store also forgets the last probe. Without that, the result of an earlier test
  // would carry over, because a probe runs only once.
  void SetUp() override { install_store(store); }
  // Puts a failing probe in place, so that no later test reaches this test's store by accident.
  void TearDown() override { install_store(nullptr); }
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

TEST_F(KeystoreTest, StoredKeyReadsBackWithItsLabel) {
  ASSERT_TRUE(keystore_available());
  auto stored = keystore_store_on_thread("Velk", "keyslots/00");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  auto read = keystore_fetch_on_thread("Velk", "keyslots/00");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(test::hex(read->span()), test::hex(stored->span()));
  // The label is made from the service name: "Velk" becomes "Velk keys".
  EXPECT_EQ(store->items.at({"Velk", "keyslots/00"}).second, "Velk keys");
}

// The label is only decoration. When the store refuses it, the key must still be saved, under an
// entry without one.
TEST_F(KeystoreTest, RejectedLabelStillGivesAnEntry) {
  store->reject_label = true;
  ASSERT_TRUE(keystore_available());
  ASSERT_TRUE(keystore_store_on_thread("Velk", "a").ok());
  EXPECT_EQ(store->items.at({"Velk", "a"}).second, "");
}

// An item of the wrong size may be someone else's data, so it is reported but neither replaced nor
// deleted. The lengths cover one byte too few, one too many and an empty item.
TEST_F(KeystoreTest, ItemOfWrongLengthIsRefusedAndKept) {
  ASSERT_TRUE(keystore_available());
  for (std::size_t n : {31u, 33u, 0u}) {
    // Put straight into the map, because the store function makes its own key.
    store->items[{"Velk", "a"}] = {std::vector<std::byte>(n, std::byte{1}), ""};
    auto r = keystore_fetch_on_thread("Velk", "a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "key-slot file is not valid: keystore entry is not a 32-byte key");
    EXPECT_EQ(store->items.at({"Velk", "a"}).first.size(), n);
  }
}

TEST_F(KeystoreTest, MissingItemIsNoEntry) {
  ASSERT_TRUE(keystore_available());
  auto r = keystore_fetch_on_thread("Velk", "gone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "platform keystore: No matching credential found");
}

// An exception that left a thread's function would end the whole process, so it must be turned
// into an error result before it gets that far.
TEST_F(KeystoreTest, EscapingFailureOnTheHelperIsPanicked) {
  ASSERT_TRUE(keystore_available());
  store->throw_on_call = true;
  auto r = keystore_store_on_thread("Velk", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "key-slot file is not valid: platform keystore call panicked");
}

TEST_F(KeystoreTest, ProbeRunsOnceAndPrintsItsFailureOnce) {
  // Replaces the working store from SetUp() with a failing probe before anything has been probed.
  install_store(nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(keystore_available());
  EXPECT_FALSE(keystore_available());
  std::string err = testing::internal::GetCapturedStderr();
  // Equality on the whole captured output proves the "once": a second line from the second call
  // would make it fail.
  EXPECT_EQ(err,
            "[secrets] no platform keystore: platform keystore: Couldn't access platform "
            "storage: no session bus\n");
  // Without a default store every entry fails.
  auto r = keystore_fetch_on_thread("Velk", "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "platform keystore: No default store has been set, so cannot search or create "
            "entries");
}

TEST_F(KeystoreTest, ConcurrentFirstCallsShareOneProbe) {
  // Must come before the counting factory is set, because install_store() sets a factory of its
  // own and would replace it.
  install_store(nullptr);
  int probes = 0;
  set_secret_store_factory([&]() -> Result<std::shared_ptr<SecretStore>, KeystoreError> {
    ++probes;  // runs on one helper thread at a time, under the probe lock
    return std::shared_ptr<SecretStore>(store);
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_TRUE(keystore_available()); });
  for (auto& t : threads) t.join();
  // Were the callers not sharing one probe, the count could reach 8.
  EXPECT_EQ(probes, 1);
}

// The key goes into the keystore before the slot goes into the file. In the other order, a failed
// store would leave a slot whose key exists nowhere.
TEST_F(KeystoreTest, AddKeystoreSlotStoresFirstAndAddsNothingOnFailure) {
  TempDir dir;
  KeySlotFile file;
  file.master_id.fill(std::byte{0x0F});
  file.path = dir / "keyslots.cbor";
  std::array<std::byte, 32> master;
  master.fill(std::byte{3});
  ASSERT_TRUE(keystore_available());

  store->fail_set = true;
  auto failed = add_keystore_slot(file, master, "Velk");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "platform keystore: Platform failure: locked");
  // The failure leaves neither a slot in memory nor a file on disk, so the same file object can be
  // used for the second attempt below.
  EXPECT_TRUE(file.slots.empty());
  EXPECT_FALSE(std::filesystem::exists(file.path));

  store->fail_set = false;
  auto id = add_keystore_slot(file, master, "Velk");
  ASSERT_TRUE(id.ok());
  const auto& slot = std::get<KeystoreSlot>(file.slots.at(0).kind);
  EXPECT_EQ(slot.service, "Velk");
  EXPECT_EQ(slot.account, keystore_entry_name(file.master_id));
  // Fetches the key by the names recorded in the slot, as a later opening has to, and so proves
  // that they lead to the key that wrapped the master.
  auto kek = keystore_fetch_on_thread(slot.service, slot.account);
  ASSERT_TRUE(kek.ok());
  auto opened = unwrap_slot(file, file.slots[0], kek->span());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(test::hex(opened->span()), test::hex(master));
}

// Creating over a good key file returns the existing key. A new key there would make every slot
// wrapped under the old one impossible to open.
TEST(KeyFile, CreateWritesThirtyTwoBytes0600AndReuses) {
  TempDir dir;
  auto path = dir / "keyslots.key";
  auto created = key_file_create(path);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(test::mode_of(path), 0600u);
  EXPECT_EQ(test::read_file(path).size(), 32u);
  auto again = key_file_create(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(test::hex(again->span()), test::hex(created->span()));
  auto loaded = key_file_load(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(test::hex(loaded->span()), test::hex(created->span()));
}

TEST(KeyFile, Failures) {
  TempDir dir;
  std::filesystem::create_directory(dir / "adir");
  test::write_file(dir / "long.key", std::vector<std::byte>(64));
  test::write_file(dir / "short.key", std::vector<std::byte>(31));
  struct Case {
    const char* name;
    bool create;
    std::filesystem::path path;
    std::string text;
  };
  // key_file_create() also goes through the length check when the file exists, so a 31-byte
  // remnant is an error rather than a key. It doesn't create missing parent directories.
  const Case cases[] = {
      {"load missing", false, dir / "none.key",
       "key-slot file " + (dir / "none.key").string() + ": No such file or directory"},
      {"create over a directory", true, dir / "adir",
       "key-slot file " + (dir / "adir").string() + ": Is a directory"},
      {"load 64 bytes", false, dir / "long.key",
       "key-slot file is not valid: " + (dir / "long.key").string() +
           ": key file must be exactly 32 bytes"},
      {"create over an interrupted write", true, dir / "short.key",
       "key-slot file is not valid: " + (dir / "short.key").string() +
           ": key file must be exactly 32 bytes"},
      {"create in a missing directory", true, dir / "no" / "k",
       "key-slot file " + (dir / "no" / "k").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = c.create ? key_file_create(c.path) : key_file_load(c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.text) << c.name;
  }
  // The short file must still have its 31 bytes, which shows that the failed create did not
  // overwrite it.
  EXPECT_EQ(test::read_file(dir / "short.key").size(), 31u);
}

}  // namespace
}  // namespace velk::keyslots
