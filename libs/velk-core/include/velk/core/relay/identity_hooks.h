// What the relay clients and local discovery do when the set of local
// identities changes; called by the identity operations.
#pragma once

#include <cstdint>

struct velk_core;

// A new local identity (created, or adopted through a join): announced on
// the local network at once and registered with the relays in use.
void velk_core_local_identity_added(velk_core* core, const uint8_t uid[32]);
// An identity about to be removed: its relay clients close and are dropped.
void velk_core_local_identity_removed(velk_core* core, const uint8_t uid[32]);
// A signer was created for or added to a local identity: announced again.
void velk_core_local_signer_added(velk_core* core, const uint8_t uid[32]);
