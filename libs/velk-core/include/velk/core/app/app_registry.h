// The registry of apps that are logged in and approved right now (10
// entries), and the access predicates every operation asks. Core thread only.
#pragma once

#include <cstdint>

#include "velk/core/app/app_format.h"

struct velk_core;
struct velk_app_perm;

struct velk_app_entry {
  uint8_t wsid[32];
  char name[32];          // in use when not empty
  char protocols[2][11];  // the first is the app's protocol for peer matching
  uint8_t admin;          // as at login
};

// The 10 entries.
velk_app_entry* velk_app_registry(velk_core* core);
bool velk_app_entry_in_use(const velk_app_entry* entry);
velk_app_entry* velk_app_registry_find(velk_core* core, const uint8_t wsid[32]);
velk_app_entry* velk_app_registry_contains(velk_core* core, const velk_app_entry* entry);
int velk_app_registry_index(velk_core* core, const velk_app_entry* entry);
bool velk_app_registry_has_room(velk_core* core);
bool velk_app_registry_add(velk_core* core, const velk_app_perm* record);
void velk_app_registry_remove(velk_core* core, const uint8_t wsid[32]);
// Zeroes every entry (tests).
void velk_app_registry_reset();

bool velk_app_has_identity(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
// The admin flag the app logged in with while it is logged in, else its
// record's; false without either.
bool velk_app_is_admin(velk_core* core, const uint8_t wsid[32]);
// What the contact settings of luid say of ruid (admin apps: everyone).
bool velk_app_may_contact(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                          const uint8_t ruid[32]);
// The one set a non-admin app may deal with for luid, the same for what it
// may send to, pin, be told of and see: luid itself (its other devices),
// and those contacts of luid that its contact settings show. Admin apps
// reach everyone.
bool velk_app_may_reach(velk_core* core, const uint8_t wsid[32], const uint8_t luid[32],
                        const uint8_t ruid[32]);
// Admin apps are peers of admin apps only, other apps of other apps only:
// an app never passes for a dashboard by naming its protocol.
bool velk_app_same_class(velk_core* core, const uint8_t a[32], const uint8_t b[32]);
// Whether an admin app of this core (logged in, or by its record) names the
// protocol (10 characters). Such a protocol is spoken across links only
// between apps their cores mark as admin apps.
bool velk_app_admin_protocol(velk_core* core, const char* protocol);
// Drops the app's pins outside what it may reach (a grant withdrawn,
// settings narrowed); saves when one went.
void velk_app_forget_unreachable_pins(velk_core* core, const uint8_t wsid[32]);
