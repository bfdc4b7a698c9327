/*
 * Keeps the app permission records in one process-wide list, keyed by a 32-byte wsid, and answers
 * questions about them. Lookups are linear scans, and functions that edit a record change it in
 * memory first and then call velk_app_db_save; velk_app_perm_new and velk_app_perms_reset save
 * nothing themselves. A record must exist before identities, contact settings or pins can be
 * attached, and contact settings also need the identity to be granted already. Pins are stored
 * without that check, because velk_apps_collect_pins tests reach each time it merges the pins of
 * all records.
 */
#include "velk/core/app/app_store.h"

#include <algorithm>
#include <cstring>

#include "velk/core/app/app_registry.h"
#include "velk/core/platform.h"

namespace {

// Records sit behind unique_ptr so that the raw pointers handed out stay valid when the vector
// grows. They dangle once their record is removed or the list is reset.
std::vector<std::unique_ptr<velk_app_perm>> g_records;

bool same_32_bytes(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

// The zero fill and the 31-byte limit together keep the last byte NUL: a 40-character name is
// stored as its first 31 characters.
void copy_name(char destination[32], const char* name) {
  memset(destination, 0, 32);
  strncpy(destination, name, 31);
}

// A known wsid keeps its identities, contact settings and pins, so callers overwrite only the
// fields they assign.
velk_app_perm* find_or_create(velk_core* core, const uint8_t wsid[32]) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  return record != nullptr ? record : velk_app_perm_new(core, wsid);
}

int index_of_identity(const velk_app_perm* record, const uint8_t uid[32]) {
  for (int i = 0; i < record->identity_count; ++i) {
    if (same_32_bytes(record->identities[i], uid)) return i;
  }
  return -1;
}

}  // namespace

const std::vector<std::unique_ptr<velk_app_perm>>& velk_app_perms() { return g_records; }
void velk_app_perms_reset() { g_records.clear(); }

velk_app_perm* velk_app_perm_new(velk_core*, const uint8_t wsid[32]) {
  auto record = std::make_unique<velk_app_perm>();  // zeroed
  memcpy(record->wsid, wsid, 32);
  g_records.push_back(std::move(record));
  return g_records.back().get();
}

velk_app_perm* velk_app_perm_find(velk_core*, const uint8_t wsid[32]) {
  for (const auto& record : g_records) {
    if (same_32_bytes(record->wsid, wsid)) return record.get();
  }
  return nullptr;
}

int velk_app_perm_count(velk_core*) { return static_cast<int>(g_records.size()); }

int velk_app_count_admins(velk_core*) {
  return static_cast<int>(std::count_if(g_records.begin(), g_records.end(),
                                        [](const auto& r) { return r->admin != 0; }));
}

// Approves an app, whether new or known: an earlier denial is lifted, and the name, admin flag and
// protocols are replaced while identities, settings and pins stay. The returned pointer still
// belongs to the list.
velk_app_perm* velk_app_perm_set(velk_core* core, const uint8_t wsid[32], const char* name,
                                 const char (*protocols)[11], int protocol_count, uint8_t admin) {
  velk_app_perm* record = find_or_create(core, wsid);
  copy_name(record->name, name);
  record->admin = admin ? 1 : 0;
  record->denied = 0;
  // Clearing first matters twice: a shorter new list must not leave an old second protocol behind,
  // and strncpy with a limit of 10 never writes the eleventh byte, which has to be NUL.
  memset(record->protocols, 0, sizeof record->protocols);
  // A count of 5 keeps the first two protocols and -1 keeps none, so the loop stays within the
  // range 0 to 2.
  int count = std::clamp(protocol_count, 0, 2);
  for (int i = 0; i < count; ++i) strncpy(record->protocols[i], protocols[i], 10);
  record->protocol_count = static_cast<uint8_t>(count);
  velk_app_db_save(core);
  return record;
}

// A denial is stored as a record of its own, so even an unknown wsid gets an entry. Unlike the
// other setters, this returns the result of the save.
int velk_app_perm_deny(velk_core* core, const uint8_t wsid[32], const char* name) {
  velk_app_perm* record = find_or_create(core, wsid);
  copy_name(record->name, name);
  record->admin = 0;
  record->denied = 1;
  return velk_app_db_save(core);
}

int velk_app_perm_remove(velk_core* core, const uint8_t wsid[32]) {
  auto found = std::find_if(g_records.begin(), g_records.end(),
                            [&](const auto& r) { return same_32_bytes(r->wsid, wsid); });
  if (found == g_records.end()) return -1;
  g_records.erase(found);
  velk_app_db_save(core);
  return 0;
}

// The duplicate test comes before the limit test, so granting an identity again succeeds with 0
// even on a full list, without a save. An unknown app gives -1, a full list -2.
int velk_app_grant_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return -1;
  if (index_of_identity(record, uid) >= 0) return 0;
  if (record->identity_count >= kVelkAppMaxIdentities) {
    velk_log("App has reached max identities limit");
    return -2;
  }
  memcpy(record->identities[record->identity_count++], uid, 32);
  velk_app_db_save(core);
  return 0;
}

int velk_app_revoke_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return -1;
  int at = index_of_identity(record, uid);
  if (at < 0) return -1;
  // Closes the gap while keeping the order: revoking B from A, B, C copies C into slot 1, then the
  // count drops to 2 and slot 2 is zeroed.
  for (int i = at; i + 1 < record->identity_count; ++i) {
    memcpy(record->identities[i], record->identities[i + 1], 32);
  }
  memset(record->identities[--record->identity_count], 0, 32);
  // Every settings entry of the uid goes (a file may hold two), and the
  // pins for it: nothing of the grant outlives it.
  std::erase_if(record->contact_settings, [&](const velk_contact_settings& s) { return same_32_bytes(s.uid, uid); });
  // Only the local side, luid, is compared here; a pin that names the uid as ruid stays.
  std::erase_if(record->pins, [&](const velk_pin& p) { return same_32_bytes(p.luid, uid); });
  velk_app_db_save(core);
  return 0;
}

int velk_app_set_admin(velk_core* core, const uint8_t wsid[32], uint8_t flag) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return -1;
  record->admin = flag ? 1 : 0;
  velk_app_db_save(core);
  return 0;
}

bool velk_app_perm_has_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  const velk_app_perm* record = velk_app_perm_find(core, wsid);
  return record != nullptr && index_of_identity(record, uid) >= 0;
}

int velk_app_set_contacts(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32], int mode,
                          const uint8_t (*contacts)[32], int count) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return -1;
  if (index_of_identity(record, uid) < 0) return -2;
  auto& settings = record->contact_settings;
  auto found = std::find_if(settings.begin(), settings.end(),
                            [&](const velk_contact_settings& s) { return same_32_bytes(s.uid, uid); });
  // Mode none with no contacts is expressed by having no entry at all, so an existing one is
  // erased. Mode none with a non-zero count still takes the other branch and is stored.
  if (mode == VELK_CONTACTS_NONE && count == 0) {
    if (found == settings.end()) return 0;
    settings.erase(found);
  } else {
    if (found == settings.end()) {
      velk_contact_settings fresh{};
      memcpy(fresh.uid, uid, 32);
      // The insert invalidates the old iterator, so found must be reassigned to the new element
      // before it is filled in below.
      found = settings.insert(settings.begin(), fresh);
    }
    found->mode = mode;
    int kept = std::clamp(count, 0, kVelkAppMaxContacts);
    for (int i = 0; i < kept; ++i) memcpy(found->contacts[i], contacts[i], 32);
    // This count marks which rows are valid; when a list shrinks, rows beyond it keep their
    // earlier bytes.
    found->contact_count = static_cast<uint8_t>(kept);
  }
  velk_app_db_save(core);
  return 0;
}

// Null stands for an unknown app as well as for an identity without an entry. The pointer leads
// into the record's vector, so inserting or erasing settings can invalidate it.
const velk_contact_settings* velk_app_contact_settings(velk_core* core, const uint8_t wsid[32],
                                                       const uint8_t uid[32]) {
  const velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return nullptr;
  for (const velk_contact_settings& s : record->contact_settings) {
    if (same_32_bytes(s.uid, uid)) return &s;
  }
  return nullptr;
}

// A pin is identified by luid, ruid and rhid together. Pinning the same triple again only updates
// policy and priority, which works even when the list is full, since the limit is tested after the
// search.
int velk_app_pin_peer(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                      const uint8_t ruid[32], const uint8_t rhid[32], uint8_t policy,
                      uint8_t priority) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return -1;
  for (velk_pin& pin : record->pins) {
    if (same_32_bytes(pin.luid, luid) && same_32_bytes(pin.ruid, ruid) && same_32_bytes(pin.rhid, rhid)) {
      pin.policy = policy;
      pin.priority = priority;
      velk_app_db_save(core);
      return 0;
    }
  }
  if (record->pins.size() >= kVelkAppMaxPins) {
    velk_log("App has reached max pins limit (%d)", kVelkAppMaxPins);
    return -2;
  }
  velk_pin pin{};
  memcpy(pin.luid, luid, 32);
  memcpy(pin.ruid, ruid, 32);
  memcpy(pin.rhid, rhid, 32);
  pin.policy = policy;
  pin.priority = priority;
  record->pins.insert(record->pins.begin(), pin);
  velk_app_db_save(core);
  return 0;
}

int velk_app_unpin_peer(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                        const uint8_t ruid[32], const uint8_t rhid[32]) {
  velk_app_perm* record = velk_app_perm_find(core, wsid);
  if (record == nullptr) return -1;
  auto found = std::find_if(record->pins.begin(), record->pins.end(), [&](const velk_pin& p) {
    return same_32_bytes(p.luid, luid) && same_32_bytes(p.ruid, ruid) && same_32_bytes(p.rhid, rhid);
  });
  if (found == record->pins.end()) return -1;
  record->pins.erase(found);
  velk_app_db_save(core);
  return 0;
}

void velk_apps_unpin_identity(velk_core* core, const uint8_t uid[32]) {
  bool changed = false;
  for (auto& record : g_records) {
    // The erase stands on the left of the || so that it runs for every record; with changed first,
    // short-circuiting would skip all records after the first hit. One save then covers them all.
    changed = std::erase_if(record->pins, [&](const velk_pin& p) {
                return same_32_bytes(p.luid, uid) || same_32_bytes(p.ruid, uid);
              }) > 0 || changed;
  }
  if (changed) velk_app_db_save(core);
}

const std::vector<velk_pin>* velk_app_pins(velk_core* core, const uint8_t wsid[32]) {
  const velk_app_perm* record = velk_app_perm_find(core, wsid);
  return record != nullptr ? &record->pins : nullptr;
}

std::vector<velk_pin> velk_apps_collect_pins(velk_core* core) {
  std::vector<velk_pin> merged;
  for (const auto& record : g_records) {
    for (const velk_pin& pin : record->pins) {
      // A pin outside what its app may reach now keeps no link.
      if (!velk_app_may_reach(core, record->wsid, pin.luid, pin.ruid)) continue;
      auto found = std::find_if(merged.begin(), merged.end(), [&](const velk_pin& m) {
        return same_32_bytes(m.luid, pin.luid) && same_32_bytes(m.ruid, pin.ruid) && same_32_bytes(m.rhid, pin.rhid);
      });
      if (found != merged.end()) {
        // Policy and priority are minimised separately, so the result may match neither app's pin:
        // (policy 2, priority 5) and (policy 1, priority 7) merge to (1, 5).
        found->policy = std::min(found->policy, pin.policy);
        found->priority = std::min(found->priority, pin.priority);
      } else {
        // Inserting at the front reverses the visiting order: distinct pins met as A, B, C come
        // out as C, B, A.
        merged.insert(merged.begin(), pin);
      }
    }
  }
  return merged;
}

bool velk_id_is_zero(const uint8_t id[32]) {
  return std::all_of(id, id + 32, [](uint8_t b) { return b == 0; });
}
