// The entry sequence and the start-up of services, in their fixed order.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velk/core/app/app_server.h"
#include "velk/core/core.h"
#include "velk/core/dht/core_dht.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/ice/ice_upgrade.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity_service.h"
#include "velk/core/loop.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/own_address.h"
#include "velk/core/platform.h"
#include "velk/core/relay/relay_client.h"
#include "velk/core/state_lock.h"
#include "velk/core/utp/utp_pool.h"
#include "velk/core/utp/utp_transport.h"

namespace {

// Scans the raw arguments, because stdio is prepared before velk_parse_options runs. The bound i +
// 1 < argc keeps argv[i + 1] in range: with argc 3 just the pair at 1 and 2 is tested, and a
// trailing -t matches nothing.
bool asks_for_stdio(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-t") == 0 && strcmp(argv[i + 1], "stdio") == 0) return true;
  }
  return false;
}

void start_app_server(velk_core* core, const velk_options& o) {
  if (!o.app_server) return;
  if (o.transport_mode()) {
    // The transports were registered through add_transport while the options were parsed. A
    // failure here ends the process, unlike a DHT, uTP or ICE failure, which is printed and passed
    // over.
    if (core->services.apps->start_transports() < 0) {
      printf("Failed to setup app transports\n");
      exit(1);
    }
  } else {
    core->services.apps->start_legacy(o.legacy_app_port);
  }
}

void start_dht(velk_core* core, const velk_options& o) {
  if (!o.dht) return;
  velk_dht& dht = *core->services.dht;
  if (dht.init(o.dht_port) < 0) {
    printf("Failed to initialize DHT on port %hu\n", o.dht_port);
    return;
  }
  printf("DHT initialized on port %hu%s\n", o.dht_port, o.dht_port == 0 ? " (random)" : "");
  // Bootstrapping needs both a host and a port. With either one absent the DHT stays up and simply
  // contacts no bootstrap node from here.
  if (o.dht_bootstrap_host.empty() || o.dht_bootstrap_port == 0) return;
  const char* host = o.dht_bootstrap_host.c_str();
  if (dht.bootstrap(host, o.dht_bootstrap_port) < 0) {
    printf("Failed to bootstrap DHT from %s:%hu\n", host, o.dht_bootstrap_port);
  } else {
    printf("DHT bootstrap initiated from %s:%hu\n", host, o.dht_bootstrap_port);
  }
}

// Runs after start_dht, since the uTP message depends on whether the DHT is already running.
void start_ice(velk_core* core, const velk_options& o) {
  velk_services& s = core->services;
  if (s.utp->init() < 0) {
    printf("Failed to initialize uTP\n");
  } else {
    printf("uTP initialized%s\n", s.dht->running() ? " (sharing DHT socket)" : " (ICE-only mode)");
    // Done only once the uTP context exists. Without the accept callback set here the pool closes
    // direct incoming sockets, and without the forget hook connections would keep pointers to
    // released slots.
    velk_utp_attach_connections(core);
  }
  if (!o.ice) {
    printf("ICE off (-n)\n");
  } else {
    std::string host = o.ice_stun_host.empty() ? velk_default_stun_host() : o.ice_stun_host;
    // Test cores on one machine keep their ICE candidates on loopback.
    if (const char* bind = getenv("VELK_CORE_TEST_ICE_BIND")) {
      // The bind address is set before init, so it is in place when ICE starts.
      if (velk_ice_agents* agents = velk_ice_agents_of(core)) agents->set_bind_address(bind);
    }
    if (s.ice->init(host.c_str(), o.ice_stun_port) < 0) {
      printf("Failed to initialize ICE\n");
    } else {
      printf("ICE initialized with STUN server %s:%hu\n", host.c_str(), o.ice_stun_port);
      if (s.upgrade->init() < 0) printf("Failed to initialize ICE connections\n");
    }
  }
  // Independent of o.ice: the STUN server can run even when ICE is off.
  if (o.stun_server) {
    if (s.ice->start_stun_server(o.stun_server_port) < 0) {
      printf("Failed to initialize STUN server on port %hu\n", o.stun_server_port);
    } else {
      printf("STUN server listening on port %hu\n", s.ice->stun_server_port());
    }
  }
}

}  // namespace

extern "C" int velk_core_main(int argc, char** argv) {
  if (!velk_platform_fill_standard_descriptors()) return 1;
  velk_core* core = velk_core_get();
  // Idle services fill every role first, then the app server replaces its own, because stdio
  // preparation and option parsing below already call into it. DHT, uTP and ICE get their real
  // services once the options are known.
  core->services = velk_make_idle_services();
  core->services.apps = velk_make_app_server(core);

  setvbuf(stdout, nullptr, _IOLBF, 0);
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  // With SIGPIPE ignored, a write to a closed pipe or socket fails with EPIPE instead of killing
  // the process.
  signal(SIGPIPE, SIG_IGN);

  if (asks_for_stdio(argc, argv) && core->services.apps->stdio_prepare() != 0) {
    fprintf(stderr, "Failed to setup stdio transport\n");
    exit(1);
  }

  velk_platform_install_defaults();
  srandom(static_cast<unsigned>(velk_platform_random_u64()));
  srand(static_cast<unsigned>(velk_platform_random_u64()));

  auto parsed = velk_parse_options(argc, argv, [core](const std::string& spec) {
    return core->services.apps->add_transport(spec);
  });
  if (!parsed.ok()) exit(parsed.error());
  const velk_options& o = parsed.value();
  // Before any file of the state folder is read or written.
  if (std::string refusal; !velk_state_folder_lock(&refusal)) {
    printf("%s\n", refusal.c_str());
    exit(1);
  }
  velk_core_dht_settings dht_settings;
  dht_settings.accept_loopback = o.no_outside_services;
  core->services.dht = velk_make_core_dht(core, dht_settings);
  auto ice = velk_make_ice_agents(core);
  // The pool keeps a plain pointer to the agents, so it is taken before the move below empties the
  // local owner. The move hands over ownership and leaves the object where it is.
  core->services.utp = std::make_unique<velk_utp_pool>(core, ice.get());
  core->services.ice = std::move(ice);
  core->services.upgrade = velk_make_ice_upgrade(core);
  velk_core_set_port(core, o.listen_port);

  // 1-4: context, settings, stored state.
  velk_core_init(core, o);
  velk_core_connection_pool_init(core);
  velk_relay_init(core, o.relay_client);
  velk_nearby_init(core, o.nearby_listen);
  // These flags are set before the stored state is loaded, so code run by the load sees the final
  // values.
  core->broadcast = o.broadcast ? 1 : 0;
  core->claim = o.claim ? 1 : 0;
  core->bind_all = o.bind_all ? 1 : 0;
  core->approve_all = o.approve_all ? 1 : 0;
  velk_core_load_state(core);
  // Again, now that the relay clients exist.
  velk_core_refresh_own_hosts(core);

  // 5-11: services.
  if (o.accept_incoming) core->services.listener->open(core->listen_port, o.listen_any_port, o.listen_or_free);
  velk_own_address_start(core);
  if (o.nearby_listen) core->services.discovery->setup();
  start_app_server(core, o);
  start_dht(core, o);
  start_ice(core, o);

  // 12.
  // Never destroyed, like the core context it serves.
  auto* loop = new velk_loop(core);
  loop->run();
}
