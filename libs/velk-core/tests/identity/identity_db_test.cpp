/*
 * Exercises the identity database against real files in a test folder: the CBOR format, the rules
 * for merging records, and files that cannot be used or written. A test usually builds an identity
 * in memory, stores or saves it, then calls reload() to swap in a new database filled from disk,
 * so later checks see what the file kept. Malformed and oversized files are put together directly
 * with the CBOR writer or as raw bytes. Two probes recur: deleting the file before a call shows
 * whether that call wrote it, and clearing admin_signals shows whether it signalled.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "store_fixture.h"
#include "velk/cbor/reader.h"
#include "velk/cbor/writer.h"
#include "velk/core/identity/identity_format.h"
#include "velk/core/identity/identity_keys.h"

namespace {

namespace f = velk_identity_format;

// True when no item in the encoding uses an indefinite length.
bool all_definite(velk::cbor::Cursor c) {
  // The cursor is passed by value, so the walk leaves the caller's position alone.
  while (!c.at_end()) {
    auto h = c.head();
    // An unreadable head also gives false, so a true result means the encoding could be walked to
    // its end as well.
    if (!h.ok() || h->indefinite) return false;
    if (h->major == velk::cbor::Major::Array || h->major == velk::cbor::Major::Map) {
      // The contents are checked through a separate inner cursor. The skip() below then carries c
      // past the whole container to the next item of this level.
      auto inner = c.enter();
      if (!inner.ok() || !all_definite(*inner)) return false;
    }
    if (!c.skip().ok()) return false;
  }
  return true;
}

std::vector<std::string> names(const velk_identity_db& db) {
  std::vector<std::string> out;
  for (const velk_identity& id : db.records) out.push_back(id.name);
  return out;
}

// A one-identity file with the given extra entries written by `fill`.
template <typename Fill>
std::vector<uint8_t> identity_file(int entries, Fill fill) {
  // Lengths are definite and nothing closes a container, so `fill` must write exactly `entries`
  // key and value pairs. With 2 it writes, for example, uid and num_signers with their values;
  // fewer would leave the file truncated.
  std::vector<uint8_t> out;
  velk::cbor::Writer w(out);
  w.begin_map(2);
  w.text("version");
  w.uint(1);
  w.text("identities");
  w.begin_array(1);
  w.begin_map(entries);
  fill(w);
  return out;
}

// Holds one database at a time, opened on the folder and hooks that env() supplies. The database
// is a pointer so that reload() can replace it whole, as a restart of the core would.
class IdentityDbTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db = std::make_unique<velk_identity_db>(env());
  }
  void reload() {
    // The old database is destroyed here, so pointers to its records dangle afterwards. Tests
    // therefore keep their own copy of the uid and look records up again.
    db = std::make_unique<velk_identity_db>(env());
    loaded = velk_identity_db_reload(db.get());
  }
  std::unique_ptr<velk_identity_db> db;
  // Result of the last reload: the number of identity maps read, which can exceed the records kept
  // when a uid repeats, or -1 for a file that was refused.
  int loaded = 0;
};

TEST_F(IdentityDbTest, ReplacingKeepsThePlaceAndCountsLocalIdentities) {
  for (auto [tag, name, local] : {std::tuple{1, "a", true}, {2, "b", false}, {3, "c", true}}) {
    velk_identity id = make_identity(tag, name, local);
    velk_identity_store(db.get(), &id);
  }
  // The same tag gives the same uid, so this replaces "a" at the front instead of adding a fourth
  // record. It has no private key, so the local identities drop from two (1 and 3) to one (3).
  velk_identity replacement = make_identity(1, "a2", false);
  velk_identity_store(db.get(), &replacement);
  EXPECT_EQ(names(*db), (std::vector<std::string>{"a2", "b", "c"}));
  EXPECT_EQ(velk_identity_count(db.get()), 3);
  EXPECT_EQ(velk_identity_count_local(db.get()), 1);
  uint8_t uids[4][32];
  ASSERT_EQ(velk_identity_local_uids(db.get(), uids, 4), 1);
  EXPECT_EQ(uids[0][0], 3);
  // The capacity bounds the result: with no room the answer is 0, although one local identity
  // exists.
  EXPECT_EQ(velk_identity_local_uids(db.get(), uids, 0), 0);

  velk_identity* stored = velk_identity_find(db.get(), replacement.uid);
  EXPECT_EQ(velk_identity_store(db.get(), stored), stored);  // its own record: no-op
}

TEST_F(IdentityDbTest, FileIsOwnerOnlyDefiniteAndRoundTrips) {
  velk_identity id = make_identity(7, "Alice", true);
  id.contacts.push_back(velk_id32{9});
  velk_host host;
  host.host_id[0] = 0x44;
  std::strcpy(host.name, "laptop");
  std::strcpy(host.transports[0], "velk://127.0.0.1:4000");
  host.transport_count = 1;
  host.last_seen = 1234;
  host.is_public = 1;
  id.hosts.push_back(host);
  id.genesis = {1, 2, 3};
  id.head_hash_present = 1;
  id.head_hash[3] = 8;
  // The join window is set on purpose, to show below that it does not come back from the file.
  id.join_enabled = 1;
  std::strcpy(id.join_code, "123456");
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  ASSERT_EQ(velk_identity_save(db.get(), &id), 0);

  struct stat st;
  ASSERT_EQ(stat(file(f::kFileName).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file holds private keys, so
  // group and others get nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<uint8_t> bytes = read_file(f::kFileName);
  ASSERT_FALSE(bytes.empty());
  // 0xA2 is a CBOR map head with a definite length of two pairs: 0xA0 for a map, plus 2. A map of
  // indefinite length would start with 0xBF.
  EXPECT_EQ(bytes[0], 0xA2);
  EXPECT_TRUE(all_definite(velk::cbor::Cursor(bytes)));

  reload();
  ASSERT_EQ(loaded, 1);
  velk_identity copy;
  ASSERT_EQ(velk_identity_load(db.get(), uid, &copy), 0);
  EXPECT_STREQ(copy.name, "Alice");
  EXPECT_EQ(copy.signer_count, 1);
  EXPECT_EQ(copy.signers[0].private_key[0], 7);  // the private key survives
  EXPECT_TRUE(copy.has_private_key);
  ASSERT_EQ(copy.contacts.size(), 1u);
  ASSERT_EQ(copy.hosts.size(), 1u);
  EXPECT_STREQ(copy.hosts[0].transports[0], "velk://127.0.0.1:4000");
  EXPECT_EQ(copy.hosts[0].last_seen, 1234u);
  EXPECT_TRUE(copy.hosts[0].is_public);
  EXPECT_EQ(copy.genesis, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(copy.head_hash_present);
  EXPECT_FALSE(copy.join_enabled);  // the join window never survives a restart
  EXPECT_EQ(copy.join_code[0], '\0');
  // A host id is not the uid of a stored identity, and loading an absent identity gives 1, not a
  // negative value.
  EXPECT_EQ(velk_identity_load(db.get(), host.host_id, &copy), 1);
}

TEST_F(IdentityDbTest, LoadCopyClearsTheJoinWindow) {
  velk_identity id = make_identity(1, "a", true);
  // The returned pointer is the record inside the database, so the two assignments below open the
  // join window there, not in `id`.
  velk_identity* stored = velk_identity_store(db.get(), &id);
  stored->join_enabled = 1;
  stored->join_expiry = 99;
  velk_identity copy;
  ASSERT_EQ(velk_identity_load(db.get(), stored->uid, &copy), 0);
  EXPECT_FALSE(copy.join_enabled);
  EXPECT_EQ(copy.join_expiry, 0u);
  // Only the copy is cleared; the running window of the stored record must survive someone loading
  // it.
  EXPECT_TRUE(stored->join_enabled);
}

TEST_F(IdentityDbTest, FileSizeCap) {
  // A valid file padded by one byte string to an exact size.
  auto padded = [](size_t total) {
    // A first guess, since the length head of the byte string grows with its size. The fixed part
    // takes 17 bytes and the head 5 at these sizes, so a total of 262144 starts with 262124 bytes
    // of padding and comes out 2 too long.
    std::vector<uint8_t> pad(total - 20);
    for (;;) {
      std::vector<uint8_t> out;
      velk::cbor::Writer w(out);
      w.begin_map(2);
      w.text("identities");
      w.begin_array(0);
      w.text("pad");
      w.bytes(pad);
      if (out.size() == total) return out;
      // Corrects the padding by the difference and encodes again: 262124 + 262144 - 262146 =
      // 262122, which fits exactly on the second pass. Adding before subtracting keeps the
      // unsigned arithmetic from wrapping.
      pad.resize(pad.size() + total - out.size());
    }
  };
  write_file(f::kFileName, padded(f::kMaxFileSize));
  reload();
  // The largest allowed size is still accepted. The result is 0 because the identities array is
  // empty, and the empty moved_aside tells this apart from a refused file.
  EXPECT_EQ(loaded, 0);
  EXPECT_TRUE(db->moved_aside.empty());

  write_file(f::kFileName, padded(f::kMaxFileSize + 1));
  reload();
  EXPECT_EQ(loaded, -1);
  // The size logged is the limit plus one, so the limit is 262144 bytes.
  EXPECT_TRUE(logged("Invalid identity DB size: 262145"));
  EXPECT_TRUE(logged("Failed to load identity database"));
}

TEST_F(IdentityDbTest, UnusableFilesAreMovedAsideAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* line;
  };
  // The first two fail at the format itself: 0x80 is a valid but empty array where a map is
  // needed, and 0xA2 0x67 'v' announces a seven-byte key but ends after one byte. The other two
  // are well-formed CBOR with an impossible signer count.
  std::vector<Case> cases = {
      {"array root", {0x80}, "Invalid identity DB format"},
      {"truncated", {0xA2, 0x67, 'v'}, "Invalid identity DB format"},
      {"17 signers", identity_file(2, [](velk::cbor::Writer& w) {
         w.text("uid");
         w.bytes(std::vector<uint8_t>(32, 1));
         w.text("num_signers");
         // No signers array follows: the declared count alone, one above the 16 places, is enough
         // to refuse the file.
         w.uint(17);
       }),
       "Invalid identity DB: signer count above 16"},
      {"negative signers", identity_file(1, [](velk::cbor::Writer& w) {
         w.text("num_signers");
         // A negative count must not slip under the upper bound; it ends in the same refusal as
         // 17.
         w.int64(-1);
       }),
       "Invalid identity DB: signer count above 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Frees the name for this case. With an earlier file still there, the next one would go to
    // ".bad.1", as the end of this test shows.
    std::filesystem::remove(file("velk_identity_db.cbor.bad"));
    log.clear();
    write_file(f::kFileName, c.bytes);
    reload();
    EXPECT_EQ(loaded, -1);
    EXPECT_TRUE(logged(c.line));
    // Nothing is kept from a refused file, not even records that could be read before the fault.
    EXPECT_EQ(velk_identity_count(db.get()), 0);
    EXPECT_EQ(read_file("velk_identity_db.cbor.bad"), c.bytes);

    // Saving starts a new file under the normal name, and the bytes set aside must come through
    // that unchanged.
    velk_identity id = make_identity(1, "new", true);
    ASSERT_EQ(velk_identity_save(db.get(), &id), 0);
    EXPECT_EQ(read_file("velk_identity_db.cbor.bad"), c.bytes);
  }
  // A second bad file does not replace the first one kept aside.
  write_file(f::kFileName, {0x80, 0x01});
  // The ".bad" file of the last case is still in place, so this one has to take the next free
  // name.
  reload();
  EXPECT_EQ(read_file("velk_identity_db.cbor.bad.1"), (std::vector<uint8_t>{0x80, 0x01}));
}

// Record with 20 signer maps (and one non-map), a 47-byte name and a
// 31-byte head hash.
void write_crowded_record(velk::cbor::Writer& w) {
  // The caller must already have begun an array, in which this map takes one place. Its four pairs
  // are uid, name, signers and head_hash.
  w.begin_map(4);
  w.text("uid");
  w.bytes(std::vector<uint8_t>(32, 1));
  w.text("name");
  w.text(std::string(47, 'n'));
  w.text("signers");
  // One number plus 20 maps. Only 16 signers fit, so the last four maps are dropped.
  w.begin_array(21);
  w.uint(5);  // not a map: takes no slot
  for (int i = 0; i < 20; ++i) {
    w.begin_map(1);
    w.text("pubkey");
    // Each key is filled with its position, starting at 1, so a test can tell which signer landed
    // in which place.
    w.bytes(std::vector<uint8_t>(32, static_cast<uint8_t>(i + 1)));
  }
  w.text("head_hash");
  // One byte short of a hash, so it must be read as absent rather than padded.
  w.bytes(std::vector<uint8_t>(31, 2));
}

TEST_F(IdentityDbTest, ReadingFillsWhatFitsAndSkipsWhatDoesNot) {
  std::vector<uint8_t> bytes;
  velk::cbor::Writer w(bytes);
  w.begin_map(1);
  w.text("identities");
  w.begin_array(1);
  write_crowded_record(w);
  write_file(f::kFileName, bytes);
  reload();
  ASSERT_EQ(loaded, 1);
  const velk_identity& one = db->records.front();
  EXPECT_EQ(std::string(one.name), std::string(47, 'n'));
  EXPECT_EQ(one.signer_count, 16);
  // The sixteenth map is in the last place. Had the number taken a place, this would be 15.
  EXPECT_EQ(one.signers[15].public_key[0], 16);
  EXPECT_FALSE(one.head_hash_present);
}

TEST_F(IdentityDbTest, LaterDuplicateReplacesInPlace) {
  std::vector<uint8_t> bytes;
  velk::cbor::Writer w(bytes);
  w.begin_map(1);
  w.text("identities");
  // Four items but two different uids: the crowded record, a second identity, a text that is not a
  // map, and the first uid again.
  w.begin_array(4);
  write_crowded_record(w);
  w.begin_map(3);  // a 48-byte name is read as empty; a 32-byte head hash is set
  w.text("uid");
  w.bytes(std::vector<uint8_t>(32, 2));
  w.text("name");
  w.text(std::string(48, 'm'));
  w.text("head_hash");
  w.bytes(std::vector<uint8_t>(32, 3));
  w.text("not a map");
  w.begin_map(2);
  w.text("uid");
  w.bytes(std::vector<uint8_t>(32, 1));
  w.text("name");
  w.text("later");
  write_file(f::kFileName, bytes);
  reload();
  // The repeated uid counts as read and the text does not, which gives 3, while only two records
  // remain.
  EXPECT_EQ(loaded, 3);
  EXPECT_EQ(names(*db), (std::vector<std::string>{"later", ""}));
  EXPECT_TRUE(db->records.back().head_hash_present);
  // The later record replaces the whole earlier one. Fields it lacks, such as the 16 signers, are
  // not carried over.
  EXPECT_EQ(db->records.front().signer_count, 0);
}

TEST_F(IdentityDbTest, SignersAddRemoveAndLocality) {
  velk_identity id = make_identity(1, "a", false);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  ASSERT_EQ(velk_identity_save(db.get(), &id), 0);
  EXPECT_EQ(velk_identity_count_local(db.get()), 0);

  velk_signer with_key = make_signer(50, true);
  ASSERT_EQ(velk_identity_add_signer(db.get(), uid, with_key), 0);
  EXPECT_EQ(velk_identity_count_local(db.get()), 1);
  // The identity's first signer has no private key, so the lookup must pass over it to the one
  // just added.
  EXPECT_EQ(velk_identity_local_signer(db.get(), uid)->public_key[0], 50);

  // The same public key again: 0 and nothing written.
  std::filesystem::remove(file(f::kFileName));
  EXPECT_EQ(velk_identity_add_signer(db.get(), uid, with_key), 0);
  EXPECT_FALSE(std::filesystem::exists(file(f::kFileName)));

  // One signer from make_identity, one with a key and these 14 make 16, so the next one finds no
  // place.
  for (int i = 2; i < 16; ++i) ASSERT_EQ(velk_identity_add_signer(db.get(), uid, make_signer(100 + i, false)), 0);
  EXPECT_EQ(velk_identity_find(db.get(), uid)->signer_count, 16);
  EXPECT_EQ(velk_identity_add_signer(db.get(), uid, make_signer(200, false)), -1);

  uint8_t sid[32];
  // Lookup goes by the signer id derived from the public key, not by the key itself.
  velk_signer_id(with_key.public_key, sid);
  EXPECT_EQ(velk_identity_find_signer(db.get(), uid, sid)->public_key[0], 50);

  ASSERT_EQ(velk_identity_remove_signer(db.get(), uid, with_key), 0);
  const velk_identity* after = velk_identity_find(db.get(), uid);
  // The removed signer was in place 1. Keys 102 to 115 each move up one, place 15 is cleared so
  // that no old key material stays behind, and with the only private key gone the identity is no
  // longer local.
  EXPECT_EQ(after->signer_count, 15);
  EXPECT_EQ(after->signers[1].public_key[0], 102);  // later signers moved up
  EXPECT_EQ(after->signers[15].public_key[0], 0);   // vacated slot zeroed
  EXPECT_EQ(velk_identity_count_local(db.get()), 0);
  uint8_t uids[2][32];
  EXPECT_EQ(velk_identity_local_uids(db.get(), uids, 2), 0);
  EXPECT_EQ(velk_identity_remove_signer(db.get(), uid, with_key), -1);
  EXPECT_EQ(velk_identity_add_signer(db.get(), uids[0], with_key), -1);  // absent identity
}

TEST_F(IdentityDbTest, ContactsAreAddedOnceAndWrittenOnce) {
  velk_identity id = make_identity(1, "a", true);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  velk_identity_store(db.get(), &id);
  uint8_t contact[32] = {9};
  // The results tell the cases apart: 1 for added, 0 for already there, -2 for an unknown identity
  // and -1 for a null contact.
  EXPECT_EQ(velk_identity_add_contact(db.get(), uid, contact), 1);
  std::filesystem::remove(file(f::kFileName));
  EXPECT_EQ(velk_identity_add_contact(db.get(), uid, contact), 0);
  EXPECT_FALSE(std::filesystem::exists(file(f::kFileName)));
  EXPECT_EQ(velk_identity_is_contact(db.get(), uid, contact), 1);
  // The arguments are swapped, so the identity asked for is one the database does not hold.
  EXPECT_EQ(velk_identity_add_contact(db.get(), contact, uid), -2);
  EXPECT_EQ(velk_identity_add_contact(db.get(), uid, nullptr), -1);
}

TEST_F(IdentityDbTest, WriteFailureKeepsTheChangeInMemory) {
  velk_identity id = make_identity(1, "a", true);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  velk_identity_store(db.get(), &id);
  // The folder does not exist, so the file cannot be opened, while the record in memory is still
  // reachable.
  db->env.dir = dir + "/missing-folder";
  uint8_t contact[32] = {9};
  // -6 reports the failed write, not a refused contact: the contact is in memory, and a caller
  // must not take the error to mean that nothing changed.
  EXPECT_EQ(velk_identity_add_contact(db.get(), uid, contact), -6);
  EXPECT_EQ(velk_identity_is_contact(db.get(), uid, contact), 1);
  EXPECT_TRUE(logged("Failed to open identity DB for writing"));
  EXPECT_EQ(velk_identity_db_save(db.get()), -1);
}

TEST_F(IdentityDbTest, HostMergeRules) {
  velk_identity id = make_identity(1, "a", true);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  velk_host stored;
  stored.host_id[0] = 0x10;
  std::strcpy(stored.name, "desk");
  std::strcpy(stored.transports[0], "velk://127.0.0.1:1");
  stored.transport_count = 1;
  stored.last_seen = 100;
  stored.is_public = 1;
  id.hosts.push_back(stored);
  velk_identity_store(db.get(), &id);

  // `change` edits a copy of the stored host before it is merged, and `check` looks at the stored
  // host afterwards.
  struct Case {
    const char* what;
    void (*change)(velk_host&);
    int result;
    void (*check)(const velk_host&);
  };
  // The order matters, because the stored host carries over from case to case. "older last seen"
  // expects 100, for instance, so it has to come before the case that raises it to 200.
  const Case cases[] = {
      {"equal", [](velk_host&) {}, 0, [](const velk_host& h) { EXPECT_STREQ(h.name, "desk"); }},
      {"older last seen", [](velk_host& h) { h.last_seen = 50; }, 0,
       [](const velk_host& h) { EXPECT_EQ(h.last_seen, 100u); }},
      {"other name kept", [](velk_host& h) { std::strcpy(h.name, "other"); }, 0,
       [](const velk_host& h) { EXPECT_STREQ(h.name, "desk"); }},
      {"no transports keeps them", [](velk_host& h) { h.transport_count = 0; }, 0,
       [](const velk_host& h) { EXPECT_EQ(h.transport_count, 1); }},
      {"not public keeps public", [](velk_host& h) { h.is_public = 0; }, 0,
       [](const velk_host& h) { EXPECT_TRUE(h.is_public); }},
      {"newer last seen", [](velk_host& h) { h.last_seen = 200; }, 0,
       [](const velk_host& h) { EXPECT_EQ(h.last_seen, 200u); }},
      {"new transports", [](velk_host& h) {
         std::strcpy(h.transports[1], "relay://127.0.0.1:2");
         h.transport_count = 2;
       }, 0, [](const velk_host& h) { EXPECT_EQ(h.transport_count, 2); }},
      {"role filled", [](velk_host& h) { std::strcpy(h.role, "phone"); }, 0,
       [](const velk_host& h) { EXPECT_STREQ(h.role, "phone"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velk_host incoming = *velk_identity_find_host(db.get(), uid, stored.host_id);
    // Zero is older than the stored time, so a case changes last_seen only when it sets the field
    // itself.
    incoming.last_seen = 0;
    c.change(incoming);
    admin_signals.clear();
    std::filesystem::remove(file(f::kFileName));
    // A copy, not a reference: the merge changes the record in place, and the comparison below
    // needs the earlier state.
    velk_host before = *velk_identity_find_host(db.get(), uid, stored.host_id);
    EXPECT_EQ(velk_identity_update_host(db.get(), uid, incoming), c.result);
    const velk_host& after = *velk_identity_find_host(db.get(), uid, stored.host_id);
    c.check(after);
    bool changed = !(before == after);
    // Writing and signalling follow from a real change alone. A merge that leaves the host equal
    // returns 0 too, but does neither.
    EXPECT_EQ(std::filesystem::exists(file(f::kFileName)), changed);
    EXPECT_EQ(admin_signals.size(), changed ? 1u : 0u);
  }
  velk_host fresh;
  fresh.host_id[0] = 0x20;
  EXPECT_EQ(velk_identity_update_host(db.get(), uid, fresh), 0);
  EXPECT_EQ(velk_identity_hosts(db.get(), uid)->front().host_id[0], 0x20);  // new at the head
  // A host id passed as the identity's uid matches no record, so there is nothing to merge into.
  EXPECT_EQ(velk_identity_update_host(db.get(), fresh.host_id, fresh), -1);
}

TEST_F(IdentityDbTest, OwnHostEntryStartsPublicAndKeepsItsName) {
  for (auto [tag, local] : {std::pair{1, true}, {2, false}}) {
    velk_identity id = make_identity(tag, "x", local);
    velk_identity_store(db.get(), &id);
  }
  uint8_t host_id[32] = {0xEE};
  // Only the local identity gets an entry for this host; the one without a private key stays
  // without hosts.
  velk_core_update_own_hosts(db.get(), host_id, "desk");
  const velk_identity& local = db->records.front();
  ASSERT_EQ(local.hosts.size(), 1u);
  EXPECT_TRUE(local.hosts[0].is_public);
  EXPECT_STREQ(local.hosts[0].name, "desk");
  EXPECT_TRUE(db->records.back().hosts.empty());

  // Stands for a choice made after the entry was created. The second call must neither publish the
  // host again nor rename it.
  velk_identity_find_host(db.get(), local.uid, host_id)->is_public = 0;
  velk_core_update_own_hosts(db.get(), host_id, "renamed");
  EXPECT_STREQ(local.hosts[0].name, "desk");
  EXPECT_FALSE(local.hosts[0].is_public);
}

TEST_F(IdentityDbTest, HostTransports) {
  velk_identity id = make_identity(1, "a", true);
  velk_host h;
  h.host_id[0] = 3;
  id.hosts.push_back(h);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  velk_identity_store(db.get(), &id);
  for (int i = 0; i < 4; ++i) {
    std::string url = "velk://127.0.0.1:" + std::to_string(1000 + i);
    EXPECT_EQ(velk_identity_add_host_transport(db.get(), uid, h.host_id, url.c_str()), 0);
  }
  // Four transports fill the entry, so a fifth address is refused with -1.
  EXPECT_EQ(velk_identity_find_host(db.get(), uid, h.host_id)->transport_count, 4);
  EXPECT_EQ(velk_identity_add_host_transport(db.get(), uid, h.host_id, "velk://127.0.0.1:9"), -1);
  // Makes room again, so that the next call could append. It still returns 0 with the count at 3,
  // because the address is already listed.
  velk_identity_find_host(db.get(), uid, h.host_id)->transport_count = 3;
  EXPECT_EQ(velk_identity_add_host_transport(db.get(), uid, h.host_id, "velk://127.0.0.1:1000"), 0);
  EXPECT_EQ(velk_identity_find_host(db.get(), uid, h.host_id)->transport_count, 3);
  uint8_t other[32] = {4};
  EXPECT_EQ(velk_identity_add_host_transport(db.get(), uid, other, "velk://127.0.0.1:1"), -1);
}

// The core changes only the transport it listed itself: replaced in place,
// dropped, or added behind the others; an app's address beside it stays. The
// mark survives the file. Only a change is written, and only a change of the
// transports is signalled.
TEST_F(IdentityDbTest, LanTransportChangesOnlyTheCoresOwnAddress) {
  using list = std::vector<std::string>;
  const std::string relay = "relay://1.2.3.4:40000", app = "velk://192.0.2.7:9";
  const std::string lan1 = "velk://10.0.0.1:1", lan2 = "velk://10.0.0.2:1";
  struct row {
    // `before` and `mark` are the stored transports and the one the core listed itself, `url` is
    // the address to set, empty for none, and the `after` fields are what the file must then hold.
    const char* what;
    list before;
    std::string mark;
    std::string url;
    list after;
    std::string mark_after;
    bool earlier_version = false;  // written before the core kept its mark
  };
  const row rows[] = {
      {"first address", {}, "", lan1, {lan1}, lan1},
      {"same address", {lan1}, lan1, lan1, {lan1}, lan1},
      {"new address, in place", {lan1, app}, lan1, lan2, {lan2, app}, lan2},
      {"beside an app's address", {app}, "", lan1, {app, lan1}, lan1},
      {"none any more", {relay, lan1}, lan1, "", {relay}, ""},
      {"an app's address stays", {app, lan1}, lan1, "", {app}, ""},
      {"listed by an app: stays the app's", {lan1}, "", lan1, {lan1}, ""},
      {"an app's address is not the core's to drop", {app}, "", "", {app}, ""},
      {"an app took the core's away", {app}, lan1, lan1, {app, lan1}, lan1},
      {"no place", {relay, relay + "1", relay + "2", relay + "3"}, "", lan1,
       {relay, relay + "1", relay + "2", relay + "3"}, ""},
      {"nothing to nothing", {}, "", "", {}, ""},
      // An earlier version replaced every velk:// address of its own entry
      // with its LAN address: they were all its own.
      {"earlier version, none any more", {lan1, relay, app}, "", "", {relay}, "", true},
      {"earlier version, new address", {relay, lan1, app}, "", lan2, {relay, lan2}, lan2, true},
      {"earlier version, nothing listed", {relay}, "", "", {relay}, "", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    velk_identity id = make_identity(1, "a", true);
    velk_host h;
    h.host_id[0] = 3;
    for (const std::string& t : r.before) velk_copy_text(h.transports[h.transport_count++], kVelkTransportSize, t.c_str());
    velk_copy_text(h.lan_transport, kVelkTransportSize, r.mark.c_str());
    h.lan_managed = r.earlier_version ? 0 : 1;
    id.hosts.push_back(h);
    uint8_t uid[32];
    std::memcpy(uid, id.uid, 32);
    // All rows use the same uid, so this save replaces the identity, hosts included, that the
    // previous row left in the file.
    velk_identity_save(db.get(), &id);
    reload();
    EXPECT_EQ(velk_identity_find_host(db.get(), uid, h.host_id)->lan_transport, r.mark) << "read back";
    EXPECT_EQ(velk_identity_find_host(db.get(), uid, h.host_id)->lan_managed, h.lan_managed) << "read back";
    admin_signals.clear();
    EXPECT_EQ(velk_identity_set_lan_transport(db.get(), uid, h.host_id, r.url.c_str()), 0);
    // Reading the file again makes the checks below cover what was written, not just what is in
    // memory.
    reload();
    const velk_host* stored = velk_identity_find_host(db.get(), uid, h.host_id);
    ASSERT_NE(stored, nullptr);
    list got(stored->transports, stored->transports + stored->transport_count);
    EXPECT_EQ(got, r.after);
    EXPECT_EQ(stored->lan_transport, r.mark_after);
    EXPECT_EQ(stored->lan_managed, 1) << "managed from now on, kept in the file";
    // Compares the transport lists only. A row that merely turns lan_managed on is stored but
    // sends no signal.
    EXPECT_EQ(admin_signals, r.after == r.before ? list{} : list{"identity"});
  }
  uint8_t nobody[32] = {9};
  EXPECT_EQ(velk_identity_set_lan_transport(db.get(), db->records.front().uid, nobody, "velk://10.0.0.1:1"), -1);
}

// Every address the core gives up is remembered, newest first, in the
// identity file, up to a bound of its own: the oldest is forgotten first.
TEST_F(IdentityDbTest, EarlierOwnAddressesAreKeptNewestFirstUpToTheirBound) {
  velk_identity id = make_identity(1, "a", true);
  velk_host h;
  h.host_id[0] = 3;
  h.lan_managed = 1;
  id.hosts.push_back(h);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  velk_identity_save(db.get(), &id);
  auto address = [](size_t run) { return "velk://10.0.0.1:" + std::to_string(1000 + run); };
  // Enough to overflow the bound: the first run gives up no address and the others give up one
  // each, the bound plus 7 in all, so the 7 oldest must be gone.
  const size_t runs = kVelkMaxLanEarlier + 8;
  for (size_t run = 0; run < runs; ++run) {
    ASSERT_EQ(velk_identity_set_lan_transport(db.get(), uid, h.host_id, address(run).c_str()), 0);
    // Reloading after each run means the list can grow only if it passes through the file each
    // time.
    reload();
  }
  std::vector<std::string> expected;
  // The current address is address(runs - 1), so the newest one given up is address(runs - 2). The
  // loop goes back from there to address(7), which makes exactly the bound.
  for (size_t back = 2; back <= kVelkMaxLanEarlier + 1; ++back) expected.push_back(address(runs - back));
  const velk_host* stored = velk_identity_find_host(db.get(), uid, h.host_id);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->lan_transport, address(runs - 1));
  EXPECT_EQ(stored->lan_earlier, expected);

  // More than the bound in memory (an entry copied in whole): no more than
  // the bound is written, and read back.
  velk_identity* own = velk_identity_find(db.get(), uid);
  ASSERT_NE(own, nullptr);
  // The back of the list is the oldest end, so the extra entry is the one the save leaves out, and
  // the list read back equals the earlier one.
  own->hosts.front().lan_earlier.push_back("velk://10.9.9.9:1");
  ASSERT_EQ(velk_identity_db_save(db.get()), 0);
  reload();
  EXPECT_EQ(velk_identity_find_host(db.get(), uid, h.host_id)->lan_earlier, expected);
}

TEST_F(IdentityDbTest, RemoveWritesTheFile) {
  velk_identity id = make_identity(1, "a", true);
  uint8_t uid[32];
  std::memcpy(uid, id.uid, 32);
  velk_identity_save(db.get(), &id);
  EXPECT_EQ(velk_identity_remove(db.get(), uid), 0);
  EXPECT_EQ(velk_identity_remove(db.get(), uid), -1);
  reload();
  // The file was written with the identity before the removal, so a result of 0 shows that the
  // removal reached the disk.
  EXPECT_EQ(loaded, 0);
}

}  // namespace
