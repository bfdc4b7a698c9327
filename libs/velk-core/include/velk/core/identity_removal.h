// Taking an identity, or some of its signers, out of the core: what hangs on
// them (links, requests, app pins) goes with them. Core thread only.
#pragma once

#include <cstdint>

#include "velk/core/identity/identity.h"

struct velk_core;
struct velk_identity_db;

// Removes the identity with its links (its own and those of peers acting as
// it), the requests naming it and the app pins naming it; false when there
// was no such identity.
bool velk_core_remove_identity(velk_core* core, const uint8_t uid[32]);

// Closes the links of peers acting as `kept`'s uid whose signer is no longer
// one of `kept`'s: the handshake checked the signer only when the link opened.
void velk_core_end_links_of_dropped_signers(velk_core* core, const velk_identity& kept);

// The record part of velk_core_drop_declined_signers: writes the file when
// a key went; true then. At start it completes a decline whose write of the
// identity file failed (the declines are read from the requests file).
bool velk_identity_drop_declined_keys(velk_identity_db* db);
// The same in memory alone (nothing written).
bool velk_identity_take_declined_keys(velk_identity_db* db);

// Takes the keys the owner declined out of every contact's record where
// another of its signers stays (never out of one of this core's own
// identities, and never a contact's last signer), and ends the links that
// may no longer be: a signer taken out or declined, linking as a contact.
// A decline, and a request, answer or import that stores a contact, call it.
void velk_core_drop_declined_signers(velk_core* core);
