// How much of the pool one remote identity's links may hold. Every device
// of it, a thief of one of its keys and a stranger who made it alike link
// as that identity, and nothing proves the host id a peer claims: so its
// links are counted by identity, and bounded well below the pool's
// incoming slots.
#pragma once

#include "velk/core/services.h"

inline constexpr int kVelkLinksPerIdentity = 8;

// Once `fresh` is up: while its remote identity holds more than the bound
// of running links (not counting request links), the oldest other one is
// closed.
void velk_bound_identity_links(velk_connection_pool& pool, velk_connection* fresh);

// The link to close so that a link arriving at a full pool finds a slot:
// the oldest running link of the remote identity holding the most; null
// when no identity holds more than one.
velk_connection* velk_link_to_give_up(velk_connection_pool& pool);
