/*
 * Passes identity changes on to other services: an added identity is announced and given relay
 * clients, a removed one loses them, a signer is announced.
 */
#include "velk/core/relay/identity_hooks.h"

#include "velk/core/core.h"

void velk_core_local_identity_added(velk_core* core, const uint8_t uid[32]) {
  core->services.discovery->announce(uid);
  core->services.relays->add_for_identity(uid);
}

void velk_core_local_identity_removed(velk_core* core, const uint8_t uid[32]) {
  core->services.relays->close_for_identity(uid);
}

void velk_core_local_signer_added(velk_core* core, const uint8_t uid[32]) {
  core->services.discovery->announce(uid);
}
