// How much of the pool the links between one local identity and one remote
// identity may hold. Every device of the remote one, a thief of one of its
// keys and a stranger who made it alike link as that identity, and nothing
// proves the host id a peer claims: so links are counted by that pair,
// bounded at the most devices an identity may have (every honest device of
// a contact keeps its link), well below the pool's incoming slots.
#pragma once

#include "velk/core/identity/identity.h"
#include "velk/core/services.h"

inline constexpr int kVelkLinksPerPair = kVelkMaxSigners;

// Once `fresh` is up: while its pair of identities holds more than the bound
// of running links (not counting request links), the oldest other one is
// closed.
void velk_bound_identity_links(velk_connection_pool& pool, velk_connection* fresh);

// The link to close so that a link arriving at a full pool finds a slot:
// the oldest running link of the pair holding the most; null when no pair
// holds more than one.
velk_connection* velk_link_to_give_up(velk_connection_pool& pool);
