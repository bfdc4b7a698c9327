// The identity table velk_identity_db: every identity this core knows, its
// own (local: some signer holds a private key) and those of contacts and
// joined devices, kept in memory in insertion order and written whole to
// velk_identity_db.cbor after every change.
//
// Core thread only; no locking. Pointers returned into the table stay valid
// until that identity is replaced or removed (replacing assigns in place, so
// the record keeps its place in the order).
#pragma once

#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "velk/core/identity/identity.h"
#include "velk/core/identity/signer_refusals.h"
#include "velk/core/identity/store_env.h"

struct velk_id32_hash {
  size_t operator()(const velk_id32& id) const;
};

struct velk_identity_db {
  explicit velk_identity_db(velk_store_env environment) : env(std::move(environment)) {}
  velk_identity_db(const velk_identity_db&) = delete;
  velk_identity_db& operator=(const velk_identity_db&) = delete;

  velk_store_env env;
  std::list<velk_identity> records;  // table order: first insertion first
  std::unordered_map<velk_id32, std::list<velk_identity>::iterator, velk_id32_hash> index;
  // Set when the file at start-up could not be used and was moved aside.
  std::string moved_aside;
  // Set when such a file could not be moved aside: saves are refused so the
  // owner's keys in it are never written over.
  bool save_blocked = false;
  // Signers taken out here.
  velk_signer_refusals refusals;
};

velk_id32 velk_id32_from(const uint8_t* bytes);

velk_identity* velk_identity_find(velk_identity_db* db, const uint8_t* uid);
int velk_identity_exists(velk_identity_db* db, const uint8_t* uid);
int velk_identity_count(const velk_identity_db* db);
int velk_identity_count_local(const velk_identity_db* db);
// Copies local uids in table order, at most n; returns how many.
int velk_identity_local_uids(const velk_identity_db* db, uint8_t (*out)[32], int n);

// Inserts the record or replaces the one with the same uid, in its place.
// The table takes over the record's contacts, hosts and genesis (the
// caller's record is left without them). Storing the table's own record is a
// no-op. Returns the stored record.
velk_identity* velk_identity_store(velk_identity_db* db, velk_identity* record);
// Store (when a record is given), then write the file: 0 or -1.
int velk_identity_save(velk_identity_db* db, velk_identity* record);
// Deep copy into `out` with the join window cleared: 0 found, 1 not found.
int velk_identity_load(velk_identity_db* db, const uint8_t* uid, velk_identity* out);
void velk_identity_release(velk_identity* record);
// -1 when absent; else removes it, and its uid from every contact list, and
// writes the file once (0 or -1).
int velk_identity_remove(velk_identity_db* db, const uint8_t* uid);

void velk_identity_db_clear(velk_identity_db* db);
// Puts back a copy of the records taken earlier, undoing a change the file
// could not take (nothing is written). Pointers into the table are stale.
void velk_identity_db_restore(velk_identity_db* db, std::list<velk_identity> records);
// Reads the file: the number of identity maps read, or -1 (the file was
// oversized, unreadable or malformed; it is moved aside, never overwritten).
int velk_identity_db_load(velk_identity_db* db);
int velk_identity_db_reload(velk_identity_db* db);
// Writes the whole table atomically (mode 0600): 0, or -1 with the old file
// in place (the table does not fit 256 KiB, or the write failed).
int velk_identity_db_save(velk_identity_db* db);

// Whether `key` is one the owner declined (the environment's `declined`)
// and `id` a contact's record: an identity of this core's own keeps every
// signer it has, declines are about contacts.
bool velk_identity_key_declined(const velk_identity_db* db, const velk_identity& id, const uint8_t key[32]);
// -1 absent identity or 16 signers; 0 when the public key is already a
// signer, or is declined for this identity (nothing written); else appends
// and writes the file (0 or -1).
int velk_identity_add_signer(velk_identity_db* db, const uint8_t* uid, const velk_signer& signer);
// The same in memory alone: -1, 0 as above, 1 appended (nothing written).
int velk_identity_put_signer(velk_identity_db* db, const uint8_t* uid, const velk_signer& signer);
// Compares public keys; -1 when absent; else removes, writes (0 or -1).
int velk_identity_remove_signer(velk_identity_db* db, const uint8_t* uid,
                                const velk_signer& signer);
const velk_signer* velk_identity_local_signer(velk_identity_db* db, const uint8_t* uid);
const velk_signer* velk_identity_find_signer(velk_identity_db* db, const uint8_t* uid,
                                             const uint8_t* signer_id);

// 1 added and written; 0 already a contact; -1 missing argument; -2 identity
// absent; -5 out of memory; -6 added but the write failed.
int velk_identity_add_contact(velk_identity_db* db, const uint8_t* uid, const uint8_t* contact);
// The same in memory alone: 1 added, 0, -1, -2 as above (nothing written).
int velk_identity_put_contact(velk_identity_db* db, const uint8_t* uid, const uint8_t* contact);
int velk_identity_is_contact(velk_identity_db* db, const uint8_t* uid, const uint8_t* contact);
// Whether a link of local identity `luid` with `ruid` may be dialled, taken
// or kept: `luid` is local and `ruid` is `luid` itself (its other devices)
// or one of its contacts. A contact of another local identity is not. With
// `rsid`, the signer the peer proved on the link: it is one of `ruid`'s and
// not a key declined for it (velk_identity_key_declined).
bool velk_identity_may_link(velk_identity_db* db, const uint8_t* luid, const uint8_t* ruid,
                            const uint8_t* rsid = nullptr);

velk_host* velk_identity_find_host(velk_identity_db* db, const uint8_t* uid,
                                   const uint8_t* host_id);
const std::vector<velk_host>* velk_identity_hosts(velk_identity_db* db, const uint8_t* uid);
// Merges one host entry: -1 absent identity; 0 nothing changed (nothing
// written, no signal); else the result of the write, and "identity" to admin
// apps on success.
int velk_identity_update_host(velk_identity_db* db, const uint8_t* uid, const velk_host& host);
// The same in memory alone: -1 absent identity, 0 nothing changed, 1
// merged (nothing written, no signal).
int velk_identity_merge_host(velk_identity_db* db, const uint8_t* uid, const velk_host& host);
// This core's own host entry in the first 16 local identities.
void velk_core_update_own_hosts(velk_identity_db* db, const uint8_t host_id[32],
                                const char* host_name);
// -1 no such host or 4 transports; 0 already there; else appends, writes.
int velk_identity_add_host_transport(velk_identity_db* db, const uint8_t* uid,
                                     const uint8_t* host_id, const char* url);
// The transport this core lists itself in its own host entry (its LAN
// address, lan_transport) becomes `url`, or none when it is empty: the one
// it listed before is replaced in place or dropped, a first one goes to the
// end of the list while there is room, and every other transport (an app's
// own address among them) stays as it is. The core's earlier addresses
// (lan_earlier) are its own too and go wherever an app's write brought them
// back; so is every velk:// address of an entry an earlier version wrote
// (lan_managed unset). A `url` that an app lists itself stays the app's: it
// is not listed twice, and not taken as the core's. -1 no such host; 0 nothing changed (nothing written,
// no signal); else the result of the write, and "identity" to admin apps on
// success when the transports changed.
int velk_identity_set_lan_transport(velk_identity_db* db, const uint8_t* uid, const uint8_t* host_id,
                                    const char* url);
