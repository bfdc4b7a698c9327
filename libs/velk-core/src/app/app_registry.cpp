/*
 * Keeps a fixed table of the apps registered at the moment and decides, together with the stored
 * permission records, what an app may see and reach. Adding copies a record into a free entry and
 * asks the connected peers for their peers; removing signals the others while the entry is still
 * filled, then clears it. The access checks build on one another: reaching a peer takes a record,
 * then either admin rights or a grant plus a contact that the settings allow. The table is shared
 * by the whole process, and the lookups ignore the core passed in.
 */
#include "velk/core/app/app_registry.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_store.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/c2c.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

namespace {

// Entries never move, so a pointer to one stays a valid address, but after a removal it may
// describe another app.
velk_app_entry g_entries[kVelkAppRegistrySize];

bool same(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

velk_app_entry* first_free() {
  for (velk_app_entry& e : g_entries) {
    if (!velk_app_entry_in_use(&e)) return &e;
  }
  return nullptr;
}

}  // namespace

velk_app_entry* velk_app_registry(velk_core*) { return g_entries; }

// The first byte of the name is the only mark of a used entry, so a registered app must never have
// an empty name.
bool velk_app_entry_in_use(const velk_app_entry* entry) { return entry->name[0] != '\0'; }

velk_app_entry* velk_app_registry_find(velk_core*, const uint8_t wsid[32]) {
  for (velk_app_entry& e : g_entries) {
    if (velk_app_entry_in_use(&e) && same(e.wsid, wsid)) return &e;
  }
  return nullptr;
}

// Compares addresses and does not read through the pointer given, so a stale or null one may be
// passed. It cannot tell whether the entry has since been reused.
velk_app_entry* velk_app_registry_contains(velk_core*, const velk_app_entry* entry) {
  for (velk_app_entry& e : g_entries) {
    if (&e == entry && velk_app_entry_in_use(&e)) return &e;
  }
  return nullptr;
}

// Unlike the lookups, this also gives an index for an entry that is free.
int velk_app_registry_index(velk_core*, const velk_app_entry* entry) {
  for (int i = 0; i < kVelkAppRegistrySize; ++i) {
    if (&g_entries[i] == entry) return i;
  }
  return -1;
}

bool velk_app_registry_has_room(velk_core*) { return first_free() != nullptr; }

bool velk_app_registry_add(velk_core* core, const velk_app_perm* record) {
  if (velk_app_registry_find(core, record->wsid) != nullptr) {
    velk_log("App %s was already registered", record->name);
    return false;
  }
  velk_app_entry* e = first_free();
  if (e == nullptr) {
    velk_log("App registry full; cannot register %s", record->name);
    return false;
  }
  *e = velk_app_entry{};
  memcpy(e->wsid, record->wsid, 32);
  // An empty name becomes "?", because it would leave the entry looking free. Longer names are cut
  // to 31 characters.
  snprintf(e->name, sizeof e->name, "%.31s", record->name[0] ? record->name : "?");
  for (int i = 0; i < record->protocol_count && i < 2; ++i) {
    // Copies at most 10 of the 11 bytes; the entry was zeroed just before, so the last byte still
    // terminates the text.
    strncpy(e->protocols[i], record->protocols[i], 10);
  }
  e->admin = record->admin;
  velk_connection_pool& pool = *core->services.pool;
  for (int i = 0; i < pool.size(); ++i) {
    velk_connection* conn = pool.at(i);
    if (conn != nullptr && pool.facts(conn).connected) pool.send_peers_request(conn);
  }
  return true;
}

void velk_app_registry_remove(velk_core* core, const uint8_t wsid[32]) {
  velk_app_entry* e = velk_app_registry_find(core, wsid);
  if (e == nullptr) {
    velk_log("Error: Could not find a service entry with the specified wsid");
    return;
  }
  velk_core_signal_admins(core, "app");
  // The signals read the wsid and protocols of the leaving entry, so it is cleared only at the
  // very end.
  for (velk_app_entry& other : g_entries) {
    if (&other == e || !velk_app_entry_in_use(&other)) continue;
    if (strncmp(other.protocols[0], e->protocols[0], 10) == 0) {
      velk_core_signal_peer(core, other.wsid, e, false);
    }
  }
  velk_core_signal_peer_online(core, e, false);
  velk_core_app_rpc_drop_app(core, e);
  *e = velk_app_entry{};
}

void velk_app_registry_reset() {
  // Clears without signalling anyone or dropping pending calls, unlike a removal.
  for (velk_app_entry& e : g_entries) e = velk_app_entry{};
}

bool velk_app_has_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  const velk_app_entry* e = velk_app_registry_find(core, wsid);
  if (e == nullptr) return false;
  // Admins count as having each identity. An app that is not registered has none here, whatever
  // its record grants.
  return e->admin != 0 || velk_app_perm_has_identity(core, wsid, uid);
}

// As the app logged in while it is logged in (every access check reads
// that), else as its record says.
bool velk_app_is_admin(velk_core* core, const uint8_t wsid[32]) {
  if (const velk_app_entry* e = velk_app_registry_find(core, wsid)) return e->admin != 0;
  const velk_app_perm* record = velk_app_perm_find(core, wsid);
  return record != nullptr && record->admin != 0;
}

bool velk_app_may_contact(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                          const uint8_t ruid[32]) {
  if (velk_app_perm_find(core, wsid) == nullptr) return false;
  if (velk_app_is_admin(core, wsid)) return true;
  const velk_contact_settings* s = velk_app_contact_settings(core, wsid, luid);
  if (s == nullptr) return false;
  auto listed = [&] {
    for (int i = 0; i < s->contact_count; ++i) {
      if (same(s->contacts[i], ruid)) return true;
    }
    return false;
  };
  // With one contact A listed, allow admits only A and deny admits everyone but A. With an empty
  // list allow admits nobody and deny everybody.
  switch (s->mode) {
    case VELK_CONTACTS_ALL:
      return true;
    case VELK_CONTACTS_ALLOW:
      return listed();
    case VELK_CONTACTS_DENY:
      return !listed();
    default:
      return false;
  }
}

bool velk_app_may_reach(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                        const uint8_t ruid[32]) {
  if (velk_app_perm_find(core, wsid) == nullptr) return false;
  if (velk_app_is_admin(core, wsid)) return true;
  if (!velk_app_perm_has_identity(core, wsid, luid)) return false;
  // An identity's own other devices are reachable with the grant alone, whatever the contact
  // settings say.
  if (same(luid, ruid)) return true;
  // The settings choose among the identity's contacts: "all" is all of
  // them, never an identity that is none (another of this device's).
  velk_identity_db* db = velk_core_identities(core);
  return db != nullptr && velk_identity_is_contact(db, luid, ruid) == 1 &&
         velk_app_may_contact(core, wsid, luid, ruid);
}

bool velk_app_same_class(velk_core* core, const uint8_t a[32], const uint8_t b[32]) {
  return velk_app_is_admin(core, a) == velk_app_is_admin(core, b);
}

bool velk_app_admin_protocol(velk_core*, const char* protocol) {
  auto names = [&](const char (*protocols)[11], int count) {
    for (int i = 0; i < count; ++i) {
      // Unused protocol places are skipped, since an empty one would match an empty argument.
      if (protocols[i][0] != '\0' && strncmp(protocols[i], protocol, 10) == 0) return true;
    }
    return false;
  };
  for (const velk_app_entry& e : g_entries) {
    if (velk_app_entry_in_use(&e) && e.admin && names(e.protocols, 2)) return true;
  }
  // The records are searched too, so an admin app's protocol counts even while that app is
  // offline.
  for (const auto& record : velk_app_perms()) {
    if (record->admin && names(record->protocols, record->protocol_count)) return true;
  }
  return false;
}

void velk_app_forget_unreachable_pins(velk_core* core, const uint8_t wsid[32]) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return;
  velk_identity_db* db = velk_core_identities(core);
  auto outside = [&](const velk_pin& p) {
    const bool contact = same(p.luid, p.ruid) || (db != nullptr && velk_identity_is_contact(db, p.luid, p.ruid) == 1);
    // The contact test is repeated here because velk_app_may_reach lets admins through without it:
    // an admin's pin to somebody who is no longer a contact goes as well.
    return !contact || !velk_app_may_reach(core, wsid, p.luid, p.ruid);
  };
  // The database is written only if a pin was really dropped.
  if (std::erase_if(record->pins, outside) > 0) velk_app_db_save(core);
}
