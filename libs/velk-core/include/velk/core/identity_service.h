// The core's identity table and request store, reached from the core's
// thread: created at start-up (velk_core_load_state) over the platform hooks
// of the core (log, random source, clock, signals to apps).
#pragma once

#include <cstdint>
#include <list>

#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/request_store.h"

struct velk_core;
struct velk_rpc_server_req;

// An identity.verify request waiting for an admin app's answer.
struct velk_pending_verification {
  int32_t id;
  velk_rpc_server_req* req;
};

// What the identity operations keep for the life of the core; hangs off the
// core context (velk_core::identity), made on first use.
struct velk_identity_service {
  explicit velk_identity_service(velk_core* core);
  velk_identity_db ids;
  velk_request_db requests;
  std::list<velk_pending_verification> pending_verifications;
  int32_t next_verification_id = 1;
};

velk_identity_service* velk_core_identity_service(velk_core* core);

velk_identity_db* velk_core_identities(velk_core* core);
velk_request_db* velk_core_requests(velk_core* core);

// Reads both files and starts the request store's 5-second step; the result
// of the identity file's reload (identities read, or -1).
int velk_identity_service_load(velk_core* core);
// This core's host id, name and direct address into its local identities
// (after a change of the host name, an identity creation or a join).
void velk_core_refresh_own_hosts(velk_core* core);
// The core-to-core layer plugs its connection seams in here; until then the
// request store sends nothing.
void velk_identity_service_set_links(velk_core* core, velk_request_links* links);
