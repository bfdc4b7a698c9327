/*
 * Exercises app vaults on real files in a temporary directory, with a fake platform keystore
 * installed in place of the real one. Tests call open_or_create_in directly for the plain result,
 * or go through the fixture's unlock helper, which also captures the log and returns the error as
 * text. The first call on a directory creates the vault and its first slot; a later call opens
 * what the first left on disk. Tests change the key file, the slot file or the store between two
 * such calls and check which slot then opens the vault, or which exact message comes back.
 */
#include "velk/keyslots/app_vault.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fake_store.h"
#include "hex.h"
#include "temp_dir.h"
#include "velk/keyslots/key_file.h"
#include "velk/keyslots/keystore.h"
#include "velk/keyslots/vault_dir.h"

namespace velk::keyslots {
namespace {

using test::FakeStore;
using test::install_store;
using test::TempDir;

class AppVaultTest : public ::testing::Test {
 protected:
  // Environment variables outlive a test within one process, so a value set by an earlier test
  // must be cleared before the store goes in.
  void SetUp() override {
    unsetenv("VELK_KEYSTORE");
    install_store(store);
  }
  // The installed store is process-wide, so it is taken out again before another test runs.
  void TearDown() override { install_store(nullptr); }

  std::filesystem::path vault() const { return dir / "vault"; }
  // The parse result is dereferenced unchecked: call this only once a vault with a well-formed
  // slot file exists.
  KeySlotFile slots_on_disk() const {
    return *KeySlotFile::parse(test::read_file(vault() / "keyslots.cbor"));
  }
  // Runs AppVault::unlock, returning its stderr and result.
  std::pair<std::string, Result<SharedAppSecrets, std::string>> unlock() {
    // Capture starts just before the call and ends in the return statement, whose braced list is
    // evaluated left to right, so the log holds this one unlock and nothing else.
    testing::internal::CaptureStderr();
    auto r = AppVault::unlock(vault(), "Velk");
    return {testing::internal::GetCapturedStderr(), std::move(r)};
  }

  TempDir dir;
  // Shared with the installed store, so a test can make it fail or empty its items after SetUp.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

// The log is compared whole, so an extra line about the keystore would fail the test, and the
// empty store shows that no key was put there on the way.
TEST_F(AppVaultTest, KeystoreOffMakesOneFileSlot) {
  setenv("VELK_KEYSTORE", "off", 1);
  auto [log, r] = unlock();
  ASSERT_TRUE(r.ok()) << r.error();
  auto slots = slots_on_disk();
  // Must stop the test on failure, because the next line indexes the first slot.
  ASSERT_EQ(slots.slots.size(), 1u);
  EXPECT_EQ(std::get<FileSlot>(slots.slots[0].kind).path, (vault() / "keyslots.key").string());
  EXPECT_EQ(log, "[secrets] Velk: app id " + (*r)->credential().short_app_id() +
                     " unlocked via key file\n");
  EXPECT_EQ((*r)->source(), UnlockSource::KeyFile);
  EXPECT_EQ(test::mode_of(vault()), 0700u);
  EXPECT_TRUE(store->items.empty());
}

// The variable is matched by exact text: "OFF" and "0" leave the keystore in use, seen both in the
// source and in the absence of a key file.
TEST_F(AppVaultTest, OnlyExactlyOffSwitchesTheKeystoreOff) {
  for (const char* value : {"OFF", "0", ""}) {
    // Each value needs its own directory. With a shared one, the second round would open the first
    // round's vault, and the variable has no say in that.
    TempDir other;
    setenv("VELK_KEYSTORE", value, 1);
    auto r = open_or_create_in(other / "v", "Velk");
    ASSERT_TRUE(r.ok()) << value;
    EXPECT_EQ((*r)->source(), UnlockSource::Keystore) << value;
    EXPECT_FALSE(std::filesystem::exists(other / "v" / "keyslots.key")) << value;
  }
}

TEST_F(AppVaultTest, KeystoreVaultReopensWithSameMasterAndCredential) {
  auto first = open_or_create_in(vault(), "Velk");
  ASSERT_TRUE(first.ok());
  // Copied by value, since the parsed file is a temporary that is gone after this statement.
  auto slot = std::get<KeystoreSlot>(slots_on_disk().slots.at(0).kind);
  EXPECT_EQ(slot.service, "Velk");
  // The keystore account name is derived from the master id in the slot file, which lets a later
  // open find the same item.
  EXPECT_EQ(slot.account, keystore_entry_name(slots_on_disk().master_id));
  setenv("VELK_KEYSTORE", "off", 1);  // chooses only a new vault's first slot
  auto [log, second] = unlock();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_NE(log.find("unlocked via platform keystore"), std::string::npos);
  // Equal masters show that the slot was unwrapped and not made anew; equal public keys show that
  // the stored credential was read back.
  EXPECT_EQ(test::hex((*first)->master().span()), test::hex((*second)->master().span()));
  EXPECT_EQ((*first)->credential().public_key, (*second)->credential().public_key);
}

// A missing keystore is reported in its own words and the vault still gets a file slot. The whole
// log is compared, so the "falling back" line of the next test must not appear here.
TEST_F(AppVaultTest, NoKeystoreMakesFileSlotWithoutFallingBackLine) {
  install_store(nullptr);
  auto [log, r] = unlock();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(log,
            "[secrets] no platform keystore: platform keystore: Couldn't access platform "
            "storage: no session bus\n[secrets] Velk: app id " +
                (*r)->credential().short_app_id() + " unlocked via key file\n");
}

TEST_F(AppVaultTest, FailedStoreFallsBackToKeyFileWithALine) {
  store->fail_set = true;
  auto [log, r] = unlock();
  ASSERT_TRUE(r.ok());
  // Keeps the first line with its newline. Without any newline, npos + 1 wraps to 0 and the empty
  // result fails the comparison.
  EXPECT_EQ(log.substr(0, log.find('\n') + 1),
            "[secrets] platform keystore unavailable (platform keystore: Platform failure: "
            "locked); falling back to key file\n");
  EXPECT_EQ((*r)->source(), UnlockSource::KeyFile);
}

// The watch tells the application when a keystore call is under way (the
// Secret Service may be asking the user) and when a new vault's key went to
// a key file because the keystore refused it; a missing keystore is no
// refusal.
TEST_F(AppVaultTest, WatchSeesKeystoreCallsAndARefusal) {
  struct Case {
    const char* name;
    bool store_present;
    bool fail_set;
    std::vector<std::string> want;
  };
  // With a store present, creation makes two keystore calls, each bracketed by wait and done, and
  // a refusal is reported after both have ended. Without a store there is one bracketed call and
  // no refusal.
  const std::vector<Case> cases = {
      {"stored", true, false, {"wait", "done", "wait", "done"}},
      {"refused", true, true, {"wait", "done", "wait", "done", "refused: platform keystore: Platform failure: locked"}},
      {"no keystore", false, false, {"wait", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir other;
    auto fake = std::make_shared<FakeStore>();
    fake->fail_set = c.fail_set;
    install_store(c.store_present ? fake : nullptr);
    std::vector<std::string> seen;
    // Both callbacks hold a reference to this round's list, so they must not stay installed beyond
    // the round.
    set_keystore_watch({[&](bool waiting) { seen.push_back(waiting ? "wait" : "done"); },
                        [&](const KeySlotError& e) { seen.push_back("refused: " + e.message()); }});
    // The log is captured just to keep it out of the test output.
    testing::internal::CaptureStderr();
    auto r = open_or_create_in(other / "v", "Velk");
    (void)testing::internal::GetCapturedStderr();
    // Cleared before the assertion below, which may return early and destroy the list the
    // callbacks refer to.
    set_keystore_watch({});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(AppVaultTest, CreationFailures) {
  // A directory takes the slot file's name, so there is nothing to read and nothing can be created
  // there. The result is an error and the entry is not replaced.
  std::filesystem::create_directories(vault() / "keyslots.cbor");
  auto [log, r] = unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "app secrets for Velk: key-slot file " +
                           (vault() / "keyslots.cbor").string() + ": key-slot file exists");

  // A regular file stands where a parent directory is needed. This call goes past
  // AppVault::unlock, so its message lacks the "app secrets for" prefix seen above.
  test::write_file(dir / "file", {std::byte{1}});
  auto under_file = open_or_create_in(dir / "file" / "v", "Velk");
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().message(), (dir / "file" / "v").string() + ": Not a directory");
}

// Each case spoils one thing in a working vault, unlocks, and compares the full text. Both files
// are then written back, so the cases do not depend on their order.
TEST_F(AppVaultTest, UnlockFailureTexts) {
  setenv("VELK_KEYSTORE", "off", 1);
  ASSERT_TRUE(open_or_create_in(vault(), "Velk").ok());
  const auto key = vault() / "keyslots.key";
  const auto original = test::read_file(key);
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string text;
  };
  // The key file's length is checked before its content is used: 33 bytes is reported as an
  // invalid file, while 32 bytes of another key gets as far as unwrapping and fails there.
  const Case cases[] = {
      {"key file missing", [&] { std::filesystem::remove(key); },
       "key-slot file " + key.string() + ": No such file or directory"},
      {"key file of wrong length", [&] { test::write_file(key, std::vector<std::byte>(33)); },
       "key-slot file is not valid: " + key.string() + ": key file must be exactly 32 bytes"},
      {"other key", [&] { test::write_file(key, std::vector<std::byte>(32)); },
       "wrong secret (or tampered slot)"},
      {"tampered master_id",
       [&] {
         // Flipping one bit always changes the id. The slot and key file stay intact, yet the
         // unlock must fail, so a slot is tied to the master id of its file.
         auto f = slots_on_disk();
         f.master_id[0] ^= std::byte{1};
         test::write_file(vault() / "keyslots.cbor", f.encode());
       },
       "wrong secret (or tampered slot)"},
      {"not a key-slot file", [&] { test::write_file(vault() / "keyslots.cbor", {}); },
       "key-slot file is not valid: unexpected end of input at offset 0"},
  };
  const auto good_slots = test::read_file(vault() / "keyslots.cbor");
  for (const Case& c : cases) {
    c.change();
    auto [log, r] = unlock();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "app secrets for Velk: " + c.text) << c.name;
    // A failed unlock logs nothing; the error text is the whole report.
    EXPECT_EQ(log, "") << c.name;
    test::write_file(key, original);
    test::write_file(vault() / "keyslots.cbor", good_slots);
  }
}

TEST_F(AppVaultTest, LockedWhenNoSilentSlot) {
  // The vault is put together by hand here, so its directory must exist before the slot file is
  // written.
  ASSERT_TRUE(ensure_dir(vault()).ok());
  KeySlotFile f;
  // The 48-byte fields are filler. The file has to parse, but neither slot is opened: the error
  // just lists the slot kinds in file order.
  f.slots.push_back({1, PassphraseSlot{{1, 2, 3}, {}}, {}, std::vector<std::byte>(48)});
  f.slots.push_back({2, RecoverySlot{}, {}, std::vector<std::byte>(48)});
  test::write_file(vault() / "keyslots.cbor", f.encode());
  auto [log, r] = unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "app secrets for Velk: app secrets are locked; available slots: [\"passphrase\", "
            "\"recovery\"]");
}

TEST_F(AppVaultTest, GoneKeystoreItemFallsThroughToFileSlot) {
  auto created = open_or_create_in(vault(), "Velk");
  ASSERT_TRUE(created.ok());
  auto kek = key_file_create(vault() / "keyslots.key");
  ASSERT_TRUE(kek.ok());
  // The new slot wraps the same master under the key file's key, so the vault must still be open
  // to supply that master.
  auto added = (*created)->with_slots([&](KeySlotFile& f) {
    return add_slot(f, (*created)->master().span(), FileSlot{(vault() / "keyslots.key").string()},
                    kek->span());
  });
  ASSERT_TRUE(added.ok());
  // The store stays reachable but its item is gone. The keystore slot comes first in the file, so
  // its failure must not end the search.
  store->items.clear();
  auto [log, r] = unlock();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ((*r)->source(), UnlockSource::KeyFile);
  EXPECT_NE(log.find("unlocked via key file"), std::string::npos);
}

// With no other slot to try, the keystore's own error is returned instead of the "locked" text,
// and no new vault is made over the old one.
TEST_F(AppVaultTest, KeystoreOnlyVaultWithoutKeystoreStaysLocked) {
  ASSERT_TRUE(open_or_create_in(vault(), "Velk").ok());
  install_store(nullptr);
  auto [log, r] = unlock();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "app secrets for Velk: platform keystore: No default store has been set, so "
            "cannot search or create entries");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.rfind("[secrets] no platform keystore: ", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(vault() / "keyslots.cbor"));  // never recreated
}

TEST_F(AppVaultTest, FileSlotReadsItsStoredPathAfterAMove) {
  setenv("VELK_KEYSTORE", "off", 1);
  ASSERT_TRUE(open_or_create_in(vault(), "Velk").ok());
  std::filesystem::create_directory(dir / "moved");
  // The key file is left behind on purpose, as the slot holds the full path it was created with.
  for (const char* name : {"keyslots.cbor", "app-credential.cbor"}) {
    std::filesystem::rename(vault() / name, dir / "moved" / name);
  }
  // The key file still lies at the old path: the moved vault opens.
  EXPECT_TRUE(open_or_create_in(dir / "moved", "Velk").ok());
  // With the old key file gone, the error names the old path, which shows that no key file is
  // looked for beside the moved slot file.
  std::filesystem::remove(vault() / "keyslots.key");
  auto r = open_or_create_in(dir / "moved", "Velk");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "key-slot file " + (vault() / "keyslots.key").string() +
                                     ": No such file or directory");
}

TEST_F(AppVaultTest, NonUtf8DirectoryIsStoredLossily) {
  setenv("VELK_KEYSTORE", "off", 1);
  // Byte 0xFF never occurs in UTF-8. The slot stores the replacement character U+FFFD, bytes EF BF
  // BD, in its place, while the directory on disk keeps the raw byte.
  auto odd = dir / "v\xff";
  ASSERT_TRUE(open_or_create_in(odd, "Velk").ok());
  auto f = *KeySlotFile::parse(test::read_file(odd / "keyslots.cbor"));
  EXPECT_EQ(std::get<FileSlot>(f.slots[0].kind).path,
            (dir / "v\xEF\xBF\xBD" / "keyslots.key").string());
}

TEST_F(AppVaultTest, MissingCredentialIsCreatedOnOpen) {
  setenv("VELK_KEYSTORE", "off", 1);
  ASSERT_TRUE(open_or_create_in(vault(), "Velk").ok());
  // The credential file can be lost without losing the vault: the next open unlocks through the
  // slot and writes a new one.
  std::filesystem::remove(vault() / "app-credential.cbor");
  ASSERT_TRUE(open_or_create_in(vault(), "Velk").ok());
  EXPECT_EQ(test::read_file(vault() / "app-credential.cbor").size(), 137u);
}

TEST_F(AppVaultTest, OpenOrCreateKeepsABroughtCredential) {
  // Points the default location at the empty temporary directory, so any vault made by mistake
  // would show up below. SetUp does not clear this variable, so a test that relies on it sets it
  // itself.
  setenv("VELK_APPS_DIR", dir.path().c_str(), 1);
  auto bare = std::make_shared<const SigningKey>(SigningKey::generate());
  auto r = AppVault::open_or_create(CredentialChoice(bare), "Velk");
  ASSERT_TRUE(r.ok());
  // Compares pointers: the caller gets back the very key object it passed in, not a copy.
  EXPECT_EQ(std::get<SharedSigningKey>(*r), bare);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(AppVaultTest, OpenOrCreateUsesTheDefaultDirectorySilently) {
  setenv("VELK_APPS_DIR", dir.path().c_str(), 1);
  setenv("VELK_KEYSTORE", "off", 1);
  testing::internal::CaptureStderr();
  auto r = AppVault::open_or_create(NoCredential{}, "App");
  // Read before the assertion, so the capture ends even when the call failed. Unlike unlock, this
  // entry point prints no "unlocked via" line.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::get<SharedAppSecrets>(*r)->dir(), dir / "App");
  EXPECT_TRUE(std::filesystem::exists(dir / "App" / "app-credential.cbor"));

  // A regular file blocks the vault directory. The path appears twice in the text: once as the
  // prefix added here and once from the underlying error.
  test::write_file(dir / "Bad", {});
  auto bad = AppVault::open_or_create(NoCredential{}, "Bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), (dir / "Bad").string() + ": " + (dir / "Bad").string() + ": File exists");
}

}  // namespace
}  // namespace velk::keyslots
