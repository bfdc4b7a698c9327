/*
 * Ties the identity and request databases to a running core. The first access to either builds the
 * service the core holds, with the store's logging, randomness, clock, signals and file operations
 * bound to that core. velk_identity_service_load then fills both databases, drops declined keys
 * and starts the periodic request tick.
 */
#include "velk/core/identity_service.h"

#include <memory>

#include "velk/core/app/app_rpc.h"
#include "velk/core/clock.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/core_files.h"
#include "velk/core/identity_removal.h"
#include "velk/core/net/own_address.h"
#include "velk/core/platform.h"
#include "velk/core/timers.h"

namespace {

velk_store_env core_env(velk_core* core) {
  velk_store_env env;
  env.dir = ".";  // the core runs in its working directory
  env.files = velk_core_file_ops();
  env.log = [](const std::string& line) { velk_log("%s", line.c_str()); };
  env.random = [](void* buffer, size_t length) {
    return velk_platform_fill_random(nullptr, buffer, length);
  };
  env.wall_seconds = [] { return velk_clock_wall_seconds(); };
  env.signal_admins = [core](const char* name) { velk_core_signal_admins(core, name); };
  env.signal_apps = [core](const char* name) { velk_core_signal_apps(core, name); };
  // The requests are looked up when the hook runs, not while it is made: core->identity is still
  // unset during construction, so asking for them here would start building another service, and
  // so on without end.
  env.declined = [core](const uint8_t* key) { return velk_request_key_declined(velk_core_requests(core), key); };
  return env;
}

std::vector<velk_uid> local_uids(velk_core* core) {
  const velk_identity_db* db = velk_core_identities(core);
  std::vector<velk_uid> out;
  for (const velk_identity& id : db->records) {
    // A private key marks an identity as this core's own; contacts share the same records list.
    if (id.has_private_key) out.push_back(velk_id32_from(id.uid));
  }
  return out;
}

void request_tick(velk_core* core, void*) { velk_request_db_tick(velk_core_requests(core)); }

}  // namespace

// requests is given the address of ids and starts without links; velk_identity_service_set_links
// supplies them later.
velk_identity_service::velk_identity_service(velk_core* core)
    : ids(core_env(core)), requests(&ids, nullptr) {}

velk_identity_service* velk_core_identity_service(velk_core* core) {
  if (!core->identity) core->identity = std::make_shared<velk_identity_service>(core);
  return core->identity.get();
}

velk_identity_db* velk_core_identities(velk_core* core) { return &velk_core_identity_service(core)->ids; }
velk_request_db* velk_core_requests(velk_core* core) { return &velk_core_identity_service(core)->requests; }

void velk_identity_service_set_links(velk_core* core, velk_request_links* links) {
  velk_core_requests(core)->links = links;
}

void velk_core_refresh_own_hosts(velk_core* core) {
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  velk_core_update_own_hosts(velk_core_identities(core), host_id, core->host_name);
  velk_core_refresh_own_address(core);
}

int velk_identity_service_load(velk_core* core) {
  int loaded = velk_identity_db_reload(velk_core_identities(core));
  // Has to come before the drop below, which goes by the declined keys the requests hold.
  velk_request_db_load(velk_core_requests(core));
  // A decline lands in the requests file first; its keys' removal from the
  // contacts' records, when the identity file missed it, is done here.
  velk_identity_drop_declined_keys(velk_core_identities(core));
  velk_timer_add(core, request_tick, nullptr, kVelkRequestTickSeconds);
  velk_core_set_local_uids_source(local_uids);
  // The result tells of the identity database alone.
  return loaded;
}
