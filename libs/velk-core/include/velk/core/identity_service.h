// The core's identity table and request store, reached from the core's
// thread: created at start-up (velk_core_load_state) over the platform hooks
// of the core (log, random source, clock, signals to apps).
#pragma once

#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/request_store.h"

struct velk_core;

velk_identity_db* velk_core_identities(velk_core* core);
velk_request_db* velk_core_requests(velk_core* core);

// Reads both files and starts the request store's 5-second step; the result
// of the identity file's reload (identities read, or -1).
int velk_identity_service_load(velk_core* core);
// This core's host id and name into its local identities (after a change of
// the host name, an identity creation or a join).
void velk_core_refresh_own_hosts(velk_core* core);
// The core-to-core layer plugs its connection seams in here; until then the
// request store sends nothing.
void velk_identity_service_set_links(velk_request_links* links);
