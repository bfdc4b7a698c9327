// The core's command line. Parsed with getopt; options apply in command-line
// order, so a later option overrides an earlier one touching the same setting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "velk/base/result.h"

inline constexpr const char* kVelkOptionString = "hbilgQc:C:R:sp:Pra:t:d:B:S:T:no";
inline constexpr uint16_t kVelkDefaultListenPort = 37009;
inline constexpr uint16_t kVelkDefaultLegacyAppPort = 9094;
inline constexpr uint16_t kVelkDefaultIceStunPort = 3478;

struct velk_options {
  bool accept_incoming = true;
  bool nearby_listen = true;
  bool broadcast = true;
  bool relay_client = true;
  bool ice = true;
  bool app_server = true;
  bool legacy_app_mode = false;
  uint16_t legacy_app_port = kVelkDefaultLegacyAppPort;
  uint16_t ice_stun_port = kVelkDefaultIceStunPort;
  bool bind_all = false;
  bool approve_all = false;
  bool claim = false;
  bool no_outside_services = false;
  bool dht = false;
  uint16_t dht_port = 0;
  std::string dht_bootstrap_host;  // empty: none
  uint16_t dht_bootstrap_port = 0;
  bool stun_server = false;
  uint16_t stun_server_port = 0;
  std::string ice_stun_host;  // empty: the built-in STUN endpoint
  uint16_t listen_port = 0;   // 0 until -p gives one
  bool listen_any_port = false;
  bool listen_or_free = false;  // -P: a -p port found taken gives way to a free one
  std::vector<std::string> transports;  // -t specs, in order
  // -c, -C, -R: accepted (and -c validated); nothing reads them.
  std::string direct_address;
  uint16_t direct_port = 0;
  std::string direct_alias;

  // Transport mode only with legacy mode off and a -t transport configured.
  bool transport_mode() const { return !legacy_app_mode && !transports.empty(); }
};

// Called for each -t spec as it is parsed; 0 accepts, non-zero rejects (the
// callee prints why and the parse ends with exit status 1).
using velk_transport_check = std::function<int(const std::string& spec)>;

// Parses the command line, printing the option lines to standard output.
// With no argument besides the program name, prints the default-parameters
// line. On -h, as on an option error, the usage (after the error's message)
// is printed and the error is the exit status 1.
velk::Result<velk_options, int> velk_parse_options(int argc, char** argv,
                                                   const velk_transport_check& check_transport);

void velk_print_usage(const char* program);
// Host name of the built-in STUN endpoint, as shown in the usage text.
std::string velk_default_stun_host();
