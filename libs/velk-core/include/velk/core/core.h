// The peer core's entry point and its one context. Exactly one core runs per
// process: the context is a process-wide static reached through velk_core_get,
// and everything of the core runs on the thread that called velk_core_main.
#pragma once

#include <cstdint>
#include <memory>

#include "velk/core/options.h"
#include "velk/core/services.h"
#include "velk/core/timers.h"

struct velk_rpc_server;
struct velk_identity_service;

inline constexpr int kVelkHostNameSize = 48;
inline constexpr int kVelkRelayEndpointSize = 64;
inline constexpr int kVelkMaxRelayEndpoints = 4;

struct velk_core {
  uint8_t claim = 0;
  uint8_t bind_all = 0;
  uint8_t approve_all = 0;
  uint8_t host_id[32] = {};
  uint8_t host_seed[32] = {};
  uint8_t host_private_key[64] = {};
  uint8_t host_key_present = 0;
  char host_name[kVelkHostNameSize] = {};
  uint16_t listen_port = 0;
  velk_rpc_server* c2c_server = nullptr;
  velk_rpc_server* app_server = nullptr;
  velk_rpc_server* insecure_server = nullptr;
  uint32_t seconds = 0;
  velk_timer_list timers;
  uint32_t last_maintenance = 0;  // counter value of the last maintenance run
  uint8_t no_outside_services = 0;
  char relay_endpoints[kVelkMaxRelayEndpoints][kVelkRelayEndpointSize] = {};
  int32_t relay_endpoint_count = 0;
  uint8_t broadcast = 0;
  velk_services services;  // idle until each service is built
  // Identities, requests and waiting verifications (identity_service.h);
  // shared_ptr so this header needs only the declaration.
  std::shared_ptr<velk_identity_service> identity;
};

// The process-wide core context.
velk_core* velk_core_get();

// Runs the entry sequence, starts the services and runs the loop; returns
// only if the loop's stop condition holds, which nothing sets.
extern "C" int velk_core_main(int argc, char** argv);
// The constant build text "rogue-build".
extern "C" const char* VELK_CORE_VERSION_STRING();

// Start-up step 1: configuration, host key, timers, services.
void velk_core_init(velk_core* core, const velk_options& options);
int velk_core_load_state(velk_core* core);
void velk_port_init(velk_core* core);
void velk_core_maintain_connections(velk_core* core);
void velk_core_set_port(velk_core* core, uint16_t port);
uint16_t velk_core_port(const velk_core* core);
