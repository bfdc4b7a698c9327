// Stored app records: every app that ever logged in, with what the owner
// allowed it (admin, denied, protocols, granted identities, contact settings,
// pins). Kept in insertion order and saved to "velk_apps.db" after every
// change. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct velk_core;

inline constexpr int kVelkAppMaxIdentities = 8;
inline constexpr int kVelkAppMaxContacts = 32;
inline constexpr int kVelkAppMaxPins = 32;
inline constexpr const char* kVelkAppDbFile = "velk_apps.db";
inline constexpr const char* kVelkAppDbTempFile = "velk_apps.db.tmp";
inline constexpr const char* kVelkAppDbBadFile = "velk_apps.db.bad";

enum velk_contact_mode : int {
  VELK_CONTACTS_NONE = 0,
  VELK_CONTACTS_ALL = 1,
  VELK_CONTACTS_ALLOW = 2,
  VELK_CONTACTS_DENY = 3,
};

struct velk_contact_settings {
  uint8_t uid[32];
  int mode;
  uint8_t contacts[kVelkAppMaxContacts][32];
  uint8_t contact_count;
};

struct velk_pin {
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rhid[32];
  uint8_t policy;  // 0 "always", 1 "eager"
  uint8_t priority;
};

struct velk_app_perm {
  uint8_t wsid[32];
  char name[32];
  uint8_t admin;
  uint8_t denied;
  char protocols[2][11];
  uint8_t protocol_count;
  uint8_t identities[kVelkAppMaxIdentities][32];
  uint8_t identity_count;
  std::vector<velk_contact_settings> contact_settings;  // head first
  std::vector<velk_pin> pins;                           // head first
};

// The records in table order.
const std::vector<std::unique_ptr<velk_app_perm>>& velk_app_perms();
// Forgets every record in memory (tests).
void velk_app_perms_reset();

int velk_app_db_load(velk_core* core);
int velk_app_db_save(velk_core* core);

velk_app_perm* velk_app_perm_new(velk_core* core, const uint8_t wsid[32]);
velk_app_perm* velk_app_perm_find(velk_core* core, const uint8_t wsid[32]);
int velk_app_perm_count(velk_core* core);
int velk_app_count_admins(velk_core* core);
velk_app_perm* velk_app_perm_set(velk_core* core, const uint8_t wsid[32], const char* name,
                                 const char (*protocols)[11], int protocol_count, uint8_t admin);
int velk_app_perm_deny(velk_core* core, const uint8_t wsid[32], const char* name);
int velk_app_perm_remove(velk_core* core, const uint8_t wsid[32]);
int velk_app_grant_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
// Also forgets the uid's contact settings and the pins with the uid as luid.
int velk_app_revoke_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
int velk_app_set_admin(velk_core* core, const uint8_t wsid[32], uint8_t flag);
bool velk_app_perm_has_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
int velk_app_set_contacts(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32], int mode,
                          const uint8_t (*contacts)[32], int count);
const velk_contact_settings* velk_app_contact_settings(velk_core* core, const uint8_t wsid[32],
                                                       const uint8_t uid[32]);
int velk_app_pin_peer(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                      const uint8_t ruid[32], const uint8_t rhid[32], uint8_t policy,
                      uint8_t priority);
int velk_app_unpin_peer(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                        const uint8_t ruid[32], const uint8_t rhid[32]);
// Drops every app's pins that name `uid` on either side (an identity
// removed); saves once when one went.
void velk_apps_unpin_identity(velk_core* core, const uint8_t uid[32]);
// The record's pins, head first; null without a record.
const std::vector<velk_pin>* velk_app_pins(velk_core* core, const uint8_t wsid[32]);
// All records' pins that their apps may still reach, merged per (luid,
// ruid, rhid), the smaller policy and priority winning; head first.
std::vector<velk_pin> velk_apps_collect_pins(velk_core* core);

bool velk_id_is_zero(const uint8_t id[32]);
