/*
 * Keeps the identities in memory and mirrors them to one file. The records sit in a list and an
 * index maps each uid to its list position, so inserting, removing and restoring must change both.
 * Loading decodes the file and stores its records one by one; an unusable file is moved aside, and
 * saving is blocked when that move fails. Saving encodes the whole list again and replaces the
 * file.
 */
#include "velk/core/identity/identity_db.h"

#include <algorithm>
#include <cstring>

#include "identity_file.h"
#include "velk/core/identity/identity_format.h"
#include "velk/core/identity/store_files.h"

namespace f = velk_identity_format;

size_t velk_id32_hash::operator()(const velk_id32& id) const {
  size_t h;
  std::memcpy(&h, id.data(), sizeof h);  // uids are hashes already
  return h;
}

velk_id32 velk_id32_from(const uint8_t* bytes) {
  velk_id32 id{};
  std::memcpy(id.data(), bytes, id.size());
  return id;
}

// Returns the record inside the list, not a copy. List nodes do not move, so the pointer survives
// changes to other records but ends with this one's removal, a clear or a restore.
velk_identity* velk_identity_find(velk_identity_db* db, const uint8_t* uid) {
  if (db == nullptr || uid == nullptr) return nullptr;
  auto it = db->index.find(velk_id32_from(uid));
  return it == db->index.end() ? nullptr : &*it->second;
}

int velk_identity_exists(velk_identity_db* db, const uint8_t* uid) {
  return velk_identity_find(db, uid) ? 1 : 0;
}

int velk_identity_count(const velk_identity_db* db) {
  return db ? static_cast<int>(db->records.size()) : 0;
}

int velk_identity_count_local(const velk_identity_db* db) {
  if (db == nullptr) return 0;
  return static_cast<int>(std::count_if(db->records.begin(), db->records.end(),
                                        [](const velk_identity& id) { return id.has_private_key; }));
}

int velk_identity_local_uids(const velk_identity_db* db, uint8_t (*out)[32], int n) {
  if (db == nullptr || n <= 0) return 0;
  int copied = 0;
  for (const velk_identity& id : db->records) {
    // Stops as soon as n uids are copied, so a result equal to n can mean that there are more.
    if (copied >= n) break;
    if (id.has_private_key) std::memcpy(out[copied++], id.uid, 32);
  }
  return copied;
}

velk_identity* velk_identity_store(velk_identity_db* db, velk_identity* record) {
  if (db == nullptr || record == nullptr) return nullptr;
  velk_id32 key = velk_id32_from(record->uid);
  auto found = db->index.find(key);
  if (found != db->index.end()) {
    velk_identity& stored = *found->second;
    // The caller may pass the stored record itself. Going on would move it onto itself and then
    // release it, which empties its contacts, hosts and signers.
    if (&stored == record) return &stored;
    // Assigning into the existing node keeps its address, so the index entry and pointers held to
    // it stay good. The caller's record is emptied afterwards.
    stored = std::move(*record);
    velk_identity_release(record);
    return &stored;
  }
  db->records.push_back(std::move(*record));
  velk_identity_release(record);
  auto it = std::prev(db->records.end());
  db->index.emplace(key, it);
  return &*it;
}

int velk_identity_save(velk_identity_db* db, velk_identity* record) {
  // A null record means just write the list as it stands. A given record stays in memory even when
  // the write then fails.
  if (record && velk_identity_store(db, record) == nullptr) return -1;
  return velk_identity_db_save(db);
}

// Gives the caller a copy, with the join window closed in that copy only. An unknown uid returns 1
// and leaves a default record in the output.
int velk_identity_load(velk_identity_db* db, const uint8_t* uid, velk_identity* out) {
  *out = velk_identity{};
  const velk_identity* stored = velk_identity_find(db, uid);
  if (stored == nullptr) return 1;
  *out = *stored;
  if (!stored->head_hash_present) std::memset(out->head_hash, 0, 32);
  velk_identity_close_join_window(out);
  return 0;
}

void velk_identity_release(velk_identity* record) {
  if (record == nullptr) return;
  record->contacts.clear();
  record->hosts.clear();
  record->genesis.clear();
  record->signer_entries.clear();
  record->signer_count = 0;
}

int velk_identity_remove(velk_identity_db* db, const uint8_t* uid) {
  if (velk_identity_find(db, uid) == nullptr) return -1;
  auto it = db->index.find(velk_id32_from(uid));
  // The list position is read from the index entry, so the node has to go before the entry does.
  db->records.erase(it->second);
  db->index.erase(it);
  // An identity that comes back later is a contact only of the identities
  // whose owner accepts it again, not of every one it was a contact of.
  const velk_id32 gone = velk_id32_from(uid);
  for (velk_identity& id : db->records) std::erase(id.contacts, gone);
  return velk_identity_db_save(db);
}

void velk_identity_db_clear(velk_identity_db* db) {
  db->index.clear();
  db->records.clear();
}

void velk_identity_db_restore(velk_identity_db* db, std::list<velk_identity> records) {
  velk_identity_db_clear(db);
  db->records = std::move(records);
  for (auto it = db->records.begin(); it != db->records.end(); ++it) db->index.emplace(velk_id32_from(it->uid), it);
}

int velk_identity_db_load(velk_identity_db* db) {
  const velk_store_env& env = db->env;
  std::string path = env.path(f::kFileName);
  std::vector<uint8_t> bytes;
  uint64_t size = 0;
  std::string why;
  switch (velk_read_whole_file(path, f::kMaxFileSize, bytes, size, env.files)) {
    // No file, or an empty one, is an empty database and not an error.
    case velk_file_read::missing:
    case velk_file_read::empty:
      return 0;
    case velk_file_read::too_large:
      why = "Invalid identity DB size: " + std::to_string(size);
      break;
    case velk_file_read::failed:
      why = "Failed to read identity DB: " + std::to_string(bytes.size()) + "/" +
            std::to_string(size);
      break;
    case velk_file_read::ok: {
      std::vector<velk_identity> read;
      // On failure the decoder has filled in the reason, and the break leads to the move aside
      // below.
      if (!velk_identity_file_decode(bytes.data(), bytes.size(), read, why)) break;
      for (velk_identity& id : read) {
        // Worked out again from the signers read, so the flag in the file does not decide whether
        // an identity is local.
        id.has_private_key = velk_identity_compute_local(id);
        // Stores in memory only; going through velk_identity_save would write the file while it is
        // still being loaded.
        velk_identity_store(db, &id);
      }
      return static_cast<int>(read.size());
    }
  }
  // The file holds the owner's private keys: keep it for recovery and never
  // let the next save write over it.
  env.logf("%s", why.c_str());
  db->moved_aside = velk_move_aside(path, env.files);
  if (db->moved_aside.empty()) {
    db->save_blocked = true;
    env.logf("Could not move %s aside", path.c_str());
  } else {
    env.logf("Identity DB moved aside to %s", db->moved_aside.c_str());
  }
  return -1;
}

int velk_identity_db_reload(velk_identity_db* db) {
  // Loading adds to what is already there, so the old records are dropped first. After a failed
  // load the database is therefore empty.
  velk_identity_db_clear(db);
  int n = velk_identity_db_load(db);
  if (n < 0) db->env.logf("Failed to load identity database");
  return n;
}

int velk_identity_db_save(velk_identity_db* db) {
  if (db == nullptr) return -1;
  const velk_store_env& env = db->env;
  std::string path = env.path(f::kFileName);
  // A bad file that could not be moved aside must not be replaced.
  if (db->save_blocked) {
    env.logf("Identity DB not written: the unusable file is still in place");
    return -1;
  }
  std::vector<uint8_t> bytes;
  if (!velk_identity_file_encode(db->records, bytes)) {
    env.logf("Identity DB does not fit %zu bytes; not written", f::kMaxFileSize);
    return -1;
  }
  size_t written = 0;
  int status = velk_write_file_atomic(path, bytes.data(), bytes.size(), &written, env.files);
  if (status == -1) {
    env.logf("Failed to open identity DB for writing");
    return -1;
  }
  // Any other failure is logged with the progress made, for example 100/250 when 100 of 250 bytes
  // were written.
  if (status != 0) {
    env.logf("Failed to write identity DB: %d/%zu", static_cast<int>(written), bytes.size());
    return -1;
  }
  return 0;
}
