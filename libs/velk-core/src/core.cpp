#include "velk/core/core.h"

#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_store.h"
#include "velk/core/config.h"
#include "velk/core/identity_service.h"
#include "velk_endpoints.h"

// Never destroyed: when a host runs the core on a thread of its own and then
// exits, static destructors must not pull the context from under that thread.
velk_core* velk_core_get() {
  static velk_core* const core = new velk_core;
  return core;
}

extern "C" const char* VELK_CORE_VERSION_STRING() { return "rogue-build"; }

void velk_core_init(velk_core* core, const velk_options& options) {
  velk_core_config_load(core);
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  core->timers.clear();
  if (core->listen_port == 0) core->listen_port = kVelkDefaultListenPort;
  velk_port_init(core);
  velk_core_app_rpc_init(core);
  core->no_outside_services = options.no_outside_services ? 1 : 0;
}

int velk_core_load_state(velk_core* core) {
  int loaded = velk_identity_service_load(core);
  velk_app_db_load(core);
  velk_core_refresh_own_hosts(core);
  velk_relay_clients& relays = *core->services.relays;
  relays.add_configured();
  if (relays.empty()) relays.add(VELK_DEFAULT_RELAY);
  return loaded;
}

void velk_port_init(velk_core*) {}

void velk_core_maintain_connections(velk_core* core) { core->services.pool->maintain(); }

void velk_core_set_port(velk_core* core, uint16_t port) { core->listen_port = port; }
uint16_t velk_core_port(const velk_core* core) { return core->listen_port; }
