// The core's DHT: one IPv4 UDP socket, the node driven by datagrams and by
// the loop's one-second step, the bootstrap and its retries, and the state
// reported by dht.status. Everything but bootstrap name resolution runs on
// the core's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "velk/core/dht/dht_node.h"

#include "velk/core/services.h"

struct velk_core;

struct velk_core_dht_settings {
  // Nodes on 127.0.0.0/8 are martian on a network; cores that run side by
  // side on one machine (-n, tests) must accept them.
  bool accept_loopback = false;
  // Resolves a bootstrap host name; runs off the core's thread. Empty: the
  // system resolver. Fills `error` when it finds nothing.
  std::function<std::optional<velk_dht_address>(const std::string& host, uint16_t port, std::string* error)>
      resolve;
};

std::unique_ptr<velk_dht> velk_make_core_dht(velk_core* core, velk_core_dht_settings settings);
