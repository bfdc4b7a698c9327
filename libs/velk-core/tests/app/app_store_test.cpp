// Stored app records, velk_apps.db and the access predicates.
#include "velk/core/app/app_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cbor_build.h"
#include "test_support.h"
#include "velk/core/app/app_registry.h"

namespace velk_test {
namespace {

using id32 = std::array<uint8_t, 32>;

// An id made of one repeated byte, so a test can recognise it later by looking at its first byte
// alone.
id32 id(uint8_t fill) {
  id32 out;
  out.fill(fill);
  return out;
}

// Members are built in the order declared and destroyed in reverse, so the core is created after
// the log capture and the temporary directory, and goes away before them.
class app_store : public ::testing::Test {
 protected:
  // The record table and the registry are reset without naming a core, so their contents would
  // otherwise carry over from one test to the next. They are cleared on both sides of a test.
  void SetUp() override {
    velk_app_perms_reset();
    velk_app_registry_reset();
  }
  void TearDown() override {
    velk_app_perms_reset();
    velk_app_registry_reset();
  }

  // Each protocol takes a row of 11 bytes, which leaves room for ten characters and the
  // terminator. Storing a record also saves the database, which several tests rely on.
  velk_app_perm* record(uint8_t fill, const char* name = "app", uint8_t admin = 0) {
    const char protocols[1][11] = {"chat"};
    return velk_app_perm_set(c(), id(fill).data(), name, protocols, 1, admin);
  }

  // Gives an empty vector when the file cannot be opened, so a missing file and an empty one look
  // alike here.
  std::vector<uint8_t> file() const {
    std::ifstream in(kVelkAppDbFile, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Opening truncates what was there, and the stream closes on return, so the bytes are on disk
  // before the test loads them.
  void write_file(const std::vector<uint8_t>& bytes) const {
    std::ofstream out(kVelkAppDbFile, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }

  velk_core* c() { return core_.get(); }

  log_capture log_;
  temp_dir dir_;
  std::unique_ptr<velk_core> core_ = make_core();
};

TEST_F(app_store, GrantLimitsAndRevokeForgetsContactSettings) {
  record(1);
  // Fills the table with eight identities, 0x10 to 0x17. The ninth, 0x30, is refused with -2.
  for (uint8_t i = 0; i < 8; ++i)
    EXPECT_EQ(velk_app_grant_identity(c(), id(1).data(), id(0x10 + i).data()), 0);
  EXPECT_EQ(velk_app_grant_identity(c(), id(1).data(), id(0x30).data()), -2);
  EXPECT_TRUE(log_.contains("App has reached max identities limit"));
  // Granting again writes nothing.
  std::filesystem::remove(kVelkAppDbFile);
  // Succeeds although the table is full, so an identity already held is recognised before the
  // limit is applied. The file was removed just above, so its absence afterwards shows that no
  // save took place.
  EXPECT_EQ(velk_app_grant_identity(c(), id(1).data(), id(0x10).data()), 0);
  EXPECT_FALSE(std::filesystem::exists(kVelkAppDbFile));
  // No record exists for app 9, which gives -1 rather than the -2 of a full table.
  EXPECT_EQ(velk_app_grant_identity(c(), id(9).data(), id(0x10).data()), -1);

  const uint8_t contacts[1][32] = {{7}};
  EXPECT_EQ(
      velk_app_set_contacts(c(), id(1).data(), id(0x11).data(), VELK_CONTACTS_ALL, contacts, 1), 0);
  // Revoking takes the identity's contact settings along, so a later grant of the same identity
  // does not start with old permissions.
  EXPECT_EQ(velk_app_revoke_identity(c(), id(1).data(), id(0x11).data()), 0);
  EXPECT_EQ(velk_app_contact_settings(c(), id(1).data(), id(0x11).data()), nullptr);
  EXPECT_EQ(velk_app_revoke_identity(c(), id(1).data(), id(0x11).data()), -1);
  const velk_app_perm* r = velk_app_perm_find(c(), id(1).data());
  ASSERT_EQ(r->identity_count, 7);
  EXPECT_EQ(r->identities[0][0], 0x10);
  EXPECT_EQ(r->identities[1][0], 0x12);  // later ones moved down
  // Settings can be stored only for an identity the app holds. 0x11 was just revoked, so the
  // result is -2.
  EXPECT_EQ(velk_app_set_contacts(c(), id(1).data(), id(0x11).data(), 1, contacts, 1), -2);
}

TEST_F(app_store, ContactPredicates) {
  // App 1 depends on its grants and app 2 is an admin. App 3, used further down, has no record at
  // all.
  record(1);
  record(2, "admin", 1);
  const id32 luid = id(0x10), friend_uid = id(0x20), other = id(0x21);
  velk_app_grant_identity(c(), id(1).data(), luid.data());
  uint8_t listed[1][32];
  memcpy(listed[0], friend_uid.data(), 32);
  struct row {
    int mode;
    int count;
    bool friend_ok;
    bool other_ok;
  };
  // An empty allow list admits nobody, while an empty deny list admits everybody. With NONE the
  // listed contact makes no difference. Mode 7 is stored without complaint but permits nothing, so
  // an unknown mode fails closed.
  const row rows[] = {
      {VELK_CONTACTS_ALL, 0, true, true},
      {VELK_CONTACTS_ALLOW, 1, true, false},
      {VELK_CONTACTS_ALLOW, 0, false, false},
      {VELK_CONTACTS_DENY, 1, false, true},
      {VELK_CONTACTS_DENY, 0, true, true},
      {VELK_CONTACTS_NONE, 1, false, false},
      {7, 0, false, false},
  };
  for (const row& r : rows) {
    // Names the row in a failure: mode 7 with count 0 is traced as 70.
    SCOPED_TRACE(r.mode * 10 + r.count);
    // Each pass replaces the settings of the same identity, so a row does not build on the one
    // before it.
    ASSERT_EQ(velk_app_set_contacts(c(), id(1).data(), luid.data(), r.mode, listed, r.count), 0);
    EXPECT_EQ(velk_app_may_contact(c(), id(1).data(), luid.data(), friend_uid.data()), r.friend_ok);
    EXPECT_EQ(velk_app_may_contact(c(), id(1).data(), luid.data(), other.data()), r.other_ok);
    // Reaching oneself needs only the grant.
    EXPECT_TRUE(velk_app_may_reach(c(), id(1).data(), luid.data(), luid.data()));
  }
  // An admin passes without any grant, and an app without a record is refused. App 1 fails on the
  // last check even for the identity itself, because it was not granted that one.
  EXPECT_TRUE(velk_app_may_contact(c(), id(2).data(), luid.data(), other.data()));
  EXPECT_FALSE(velk_app_may_contact(c(), id(3).data(), luid.data(), other.data()));
  EXPECT_FALSE(velk_app_may_reach(c(), id(1).data(), other.data(), other.data()));

  // has_identity asks the registry: an app not logged in holds nothing.
  EXPECT_FALSE(velk_app_has_identity(c(), id(1).data(), luid.data()));
  ASSERT_TRUE(velk_app_registry_add(c(), velk_app_perm_find(c(), id(1).data())));
  EXPECT_TRUE(velk_app_has_identity(c(), id(1).data(), luid.data()));
  EXPECT_FALSE(velk_app_has_identity(c(), id(1).data(), other.data()));
  ASSERT_TRUE(velk_app_registry_add(c(), velk_app_perm_find(c(), id(2).data())));
  // Once registered, an admin counts as holding an identity that was not granted to it.
  EXPECT_TRUE(velk_app_has_identity(c(), id(2).data(), other.data()));
  // Adding the same app a second time yields nothing and is logged, so one app has one registry
  // entry.
  EXPECT_FALSE(velk_app_registry_add(c(), velk_app_perm_find(c(), id(2).data())));
  EXPECT_TRUE(log_.contains("App admin was already registered"));
}

TEST_F(app_store, PinsAndTheirMerge) {
  // Admin apps reach every peer; the third app reaches none of these.
  record(1, "app", 1);
  record(2, "app", 1);
  record(3);
  const id32 l = id(0x10), r = id(0x20), h = id(0x30);
  // Pins 0x40 to 0x5f with priorities 0 to 31, which reaches the limit of 32. The next new peer is
  // refused with -2.
  for (uint8_t i = 0; i < 32; ++i) {
    ASSERT_EQ(velk_app_pin_peer(c(), id(1).data(), l.data(), r.data(), id(0x40 + i).data(), 0, i),
              0);
  }
  EXPECT_EQ(velk_app_pin_peer(c(), id(1).data(), l.data(), r.data(), h.data(), 0, 0), -2);
  EXPECT_TRUE(log_.contains("App has reached max pins limit (32)"));
  // Re-pinning an existing peer changes it without counting.
  EXPECT_EQ(velk_app_pin_peer(c(), id(1).data(), l.data(), r.data(), id(0x40).data(), 1, 3), 0);
  EXPECT_EQ(velk_app_pins(c(), id(1).data())->size(), 32u);
  // App 2 pins a peer that app 1 already pins, with policy 0 against 1 and priority 9 against 3,
  // to give the merge a conflict to settle.
  EXPECT_EQ(velk_app_pin_peer(c(), id(2).data(), l.data(), r.data(), id(0x40).data(), 0, 9), 0);
  // A pin its app may not reach keeps no link.
  EXPECT_EQ(velk_app_pin_peer(c(), id(3).data(), l.data(), r.data(), h.data(), 0, 0), 0);

  std::vector<velk_pin> merged = velk_apps_collect_pins(c());
  // App 1 contributes 32 peers. App 2's pin falls on one of them and app 3's is left out, so the
  // count stays at 32.
  ASSERT_EQ(merged.size(), 32u);
  EXPECT_TRUE(std::none_of(merged.begin(), merged.end(), [&](const velk_pin& p) { return p.rhid[0] == 0x30; }));
  auto found = std::find_if(merged.begin(), merged.end(),
                            [](const velk_pin& p) { return p.rhid[0] == 0x40; });
  ASSERT_NE(found, merged.end());
  // The two fields are merged separately, and the lower value wins in each: policy 0 comes from
  // app 2 and priority 3 from app 1. The result matches neither pin as a whole.
  EXPECT_EQ(found->policy, 0);
  EXPECT_EQ(found->priority, 3);

  EXPECT_EQ(velk_app_unpin_peer(c(), id(1).data(), l.data(), r.data(), id(0x40).data()), 0);
  EXPECT_EQ(velk_app_unpin_peer(c(), id(1).data(), l.data(), r.data(), id(0x40).data()), -1);
  EXPECT_EQ(velk_app_pin_peer(c(), id(9).data(), l.data(), r.data(), h.data(), 0, 0), -1);
}

TEST_F(app_store, FileRoundTripKeepsEveryField) {
  // The changes below each go through the store's own operations, so the file under test is the
  // one those operations save.
  velk_app_perm* a = record(1, "notes", 1);
  velk_app_grant_identity(c(), a->wsid, id(0x10).data());
  const uint8_t contacts[2][32] = {{1}, {2}};
  velk_app_set_contacts(c(), a->wsid, id(0x10).data(), VELK_CONTACTS_ALLOW, contacts, 2);
  velk_app_pin_peer(c(), a->wsid, id(0x10).data(), id(0x20).data(), id(0x30).data(), 1, 200);
  // Denying an app that has no record creates one, so the refusal is remembered across a restart.
  velk_app_perm_deny(c(), id(2).data(), "pest");
  // A save writes a temporary file and renames it over the database, so none may remain once the
  // save is done.
  ASSERT_FALSE(std::filesystem::exists(kVelkAppDbTempFile));
  struct stat st {};
  ASSERT_EQ(stat(kVelkAppDbFile, &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Empties the table in memory, so everything checked below must have come from the file.
  velk_app_perms_reset();
  ASSERT_EQ(velk_app_db_load(c()), 0);
  ASSERT_EQ(velk_app_perm_count(c()), 2);
  const velk_app_perm* r = velk_app_perm_find(c(), id(1).data());
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->name, "notes");
  EXPECT_EQ(r->admin, 1);
  EXPECT_EQ(r->protocol_count, 1);
  EXPECT_STREQ(r->protocols[0], "chat");
  EXPECT_EQ(r->identity_count, 1);
  ASSERT_EQ(r->contact_settings.size(), 1u);
  EXPECT_EQ(r->contact_settings[0].mode, VELK_CONTACTS_ALLOW);
  EXPECT_EQ(r->contact_settings[0].contact_count, 2);
  ASSERT_EQ(r->pins.size(), 1u);
  EXPECT_EQ(r->pins[0].policy, 1);
  EXPECT_EQ(r->pins[0].priority, 200);
  const velk_app_perm* d = velk_app_perm_find(c(), id(2).data());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->denied, 1);
  EXPECT_EQ(velk_app_perms()[0]->wsid[0], 1);  // table order survives
}

TEST_F(app_store, LoadingSkipsDamagedElements) {
  using namespace cb;
  // The first three elements lack a usable 32-byte id or are not maps, and are skipped whole. The
  // last has a good id, so it is kept and its faults are handled field by field.
  write_file(map({{"apps", array({map({{"name", text("no id")}}), map({{"wsid", blob(31, 1)}}),
                                  text("not a map"),
                                  map({{"wsid", blob(32, 3)},
                                       {"name", uint(5)},
                                       {"admin", boolean(true)},
                                       {"protocols", array({text("a"), text("b"), text("c")})},
                                       {"identities", array({blob(32, 4), blob(3, 4)})}})})}}));
  ASSERT_EQ(velk_app_db_load(c()), 0);
  ASSERT_EQ(velk_app_perm_count(c()), 1);
  const velk_app_perm* r = velk_app_perms()[0].get();
  EXPECT_EQ(r->wsid[0], 3);
  // A name of the wrong type becomes empty without costing the record. Of three protocols two are
  // kept, and the 3-byte identity is dropped while the 32-byte one stays.
  EXPECT_STREQ(r->name, "");
  EXPECT_EQ(r->admin, 1);
  EXPECT_EQ(r->protocol_count, 2);
  EXPECT_EQ(r->identity_count, 1);
}

// Values no operation stores can only come from a damaged file: the entry
// holding one is skipped, never kept with an unknown meaning.
TEST_F(app_store, LoadingSkipsSettingsAndPinsOutsideTheirValues) {
  using namespace cb;
  // The values are passed already encoded, so a test can supply a negative number as easily as a
  // valid one.
  auto setting = [](bytes mode) { return map({{"uid", blob(32, 4)}, {"mode", mode}}); };
  auto pin = [](bytes policy, bytes priority) {
    return map({{"luid", blob(32, 4)}, {"ruid", blob(32, 5)}, {"rhid", blob(32, 6)},
                {"policy", policy}, {"priority", priority}});
  };
  // Modes 4 and -1 are out of range, which leaves the deny setting. Policies 2 and -1 cost their
  // pins. The other two pins have valid policies and are kept, with priority 300 lowered to 255
  // and -5 raised to 0.
  write_file(map({{"apps", array({map({
                               {"wsid", blob(32, 3)},
                               {"contactSettings", array({setting(uint(4)), setting(neg(1)),
                                                          setting(uint(VELK_CONTACTS_DENY))})},
                               {"pins", array({pin(uint(2), uint(1)), pin(neg(1), uint(1)),
                                               pin(uint(1), uint(300)), pin(uint(0), neg(5))})},
                           })})}}));
  ASSERT_EQ(velk_app_db_load(c()), 0);
  ASSERT_EQ(velk_app_perm_count(c()), 1);
  const velk_app_perm* r = velk_app_perms()[0].get();
  ASSERT_EQ(r->contact_settings.size(), 1u);
  EXPECT_EQ(r->contact_settings[0].mode, VELK_CONTACTS_DENY);
  ASSERT_EQ(r->pins.size(), 2u);
  EXPECT_EQ(r->pins[0].policy, 1);
  EXPECT_EQ(r->pins[0].priority, 255);  // clamped as peer.pin clamps it
  EXPECT_EQ(r->pins[1].policy, 0);
  EXPECT_EQ(r->pins[1].priority, 0);
}

TEST_F(app_store, ShortFileLoadsNothingAndIsReplacedAtTheNextSave) {
  // Four bytes are treated as an empty database rather than a damaged one: the load returns 0 and
  // nothing is moved aside. The six-byte and eight-byte files in the tests below give -1 instead.
  write_file({0xbf, 0x64, 0x61, 0x70});
  EXPECT_EQ(velk_app_db_load(c()), 0);
  EXPECT_EQ(velk_app_perm_count(c()), 0);
  record(1);
  // A stored record includes a 32-byte id, so a file of this size shows that the four bytes were
  // replaced.
  EXPECT_GT(file().size(), 40u);
}

TEST_F(app_store, UnreadableFileIsMovedAsideNotEmptied) {
  const std::vector<uint8_t> damaged{0xbf, 0x64, 'a', 'p', 'p', 's', 0x9f, 0x58};
  write_file(damaged);
  EXPECT_EQ(velk_app_db_load(c()), -1);
  EXPECT_EQ(velk_app_perm_count(c()), 0);
  // The damaged file must be gone from its usual name, or the next save would overwrite the
  // evidence. The copy is compared byte for byte.
  EXPECT_FALSE(std::filesystem::exists(kVelkAppDbFile));
  std::ifstream kept(kVelkAppDbBadFile, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(kept), {}), damaged);
  EXPECT_TRUE(log_.contains("velk_apps.db is damaged; moved it to velk_apps.db.bad"));
}

// The first bad copy holds the denials and admin flags as they were: a
// later damaged file goes beside it.
TEST_F(app_store, SecondDamagedFileDoesNotReplaceTheFirst) {
  const std::vector<uint8_t> first{0xbf, 0x64, 'a', 'p', 'p', 's', 0x9f, 0x58};
  // The contents differ from the first, so the comparisons at the end can tell which file landed
  // under which name.
  const std::vector<uint8_t> second{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  write_file(first);
  EXPECT_EQ(velk_app_db_load(c()), -1);
  write_file(second);
  EXPECT_EQ(velk_app_db_load(c()), -1);
  EXPECT_TRUE(log_.contains("velk_apps.db is damaged; moved it to velk_apps.db.bad.1"));
  auto read = [](const char* name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(read(kVelkAppDbBadFile), first);
  EXPECT_EQ(read("velk_apps.db.bad.1"), second);
}

// Saving goes through the platform hooks; a failure keeps the old records.
TEST_F(app_store, FailedSaveKeepsThePreviousFile) {
  record(1, "first");
  // The bytes of the last good save. Both failed saves below must leave exactly these.
  const std::vector<uint8_t> before = file();
  // Here the temporary file is written but cannot take the place of the database.
  velk_fs_set_rename([](const char*, const char*) { return -1; });
  record(2, "second");
  // The hook is set without naming a core, so it is put back straight after the one save it should
  // break.
  velk_fs_set_rename(velk_fs_posix_rename);
  EXPECT_TRUE(log_.contains("Failed to write app db file"));
  // Now the save fails one step earlier, when its output file is created, and reports a different
  // message.
  velk_fs_set_create([](const char*) { return -1; });
  record(3, "third");
  velk_fs_set_create(velk_fs_posix_create);
  EXPECT_TRUE(log_.contains("Failed to open/create app db file"));
  EXPECT_EQ(file(), before);
  // The rename failure came after the temporary file was written, so the save has to delete that
  // file itself.
  EXPECT_FALSE(std::filesystem::exists(kVelkAppDbTempFile));
}

TEST_F(app_store, RemovingAndAdminCounts) {
  record(1, "a", 1);
  record(2, "b", 0);
  EXPECT_EQ(velk_app_count_admins(c()), 1);
  // Changes the flag on an existing record. The same call for app 3, which has no record, gives -1
  // and does not create one.
  EXPECT_EQ(velk_app_set_admin(c(), id(2).data(), 1), 0);
  EXPECT_EQ(velk_app_count_admins(c()), 2);
  EXPECT_EQ(velk_app_set_admin(c(), id(3).data(), 1), -1);
  EXPECT_EQ(velk_app_perm_remove(c(), id(1).data()), 0);
  EXPECT_EQ(velk_app_perm_remove(c(), id(1).data()), -1);
  EXPECT_EQ(velk_app_perm_count(c()), 1);
  // A re-set clears a denial and keeps grants.
  velk_app_grant_identity(c(), id(2).data(), id(0x10).data());
  // The denial follows the grant, so the identity still counted at the end has survived both the
  // denial and the new approval.
  velk_app_perm_deny(c(), id(2).data(), "b");
  // An array cannot have zero rows, so one empty row is passed together with a count of 0.
  const char none[1][11] = {""};
  const velk_app_perm* r = velk_app_perm_set(c(), id(2).data(), "b", none, 0, 0);
  EXPECT_EQ(r->denied, 0);
  EXPECT_EQ(r->identity_count, 1);
  EXPECT_TRUE(velk_id_is_zero(id(0).data()));
  EXPECT_FALSE(velk_id_is_zero(id(1).data()));
}

}  // namespace
}  // namespace velk_test
