// A DHT message as the node reads it: every field it acts on, with the
// reading limits already applied (a field outside them is absent).
#pragma once

#include <string>
#include <string_view>

#include "velk/core/dht/dht_node.h"

enum class velk_dht_query { none, ping, find_node, get_peers, announce_peer, get_mutable, put_mutable };

struct velk_dht_node::message {
  bool reply = false;
  velk_dht_query query = velk_dht_query::none;
  std::string tid;
  velk_dht_id id{};            // all zero when absent
  velk_dht_id info_hash{};
  velk_dht_id target{};
  int port = 0;                // 0 when absent
  int implied_port = 0;
  std::string token;
  std::string nodes, nodes6;
  std::string values, values6;  // concatenated 6- and 18-byte entries
  int want = 0;
  bool has_seq = false;
  uint64_t seq = 0;
  std::string blob;
};

inline bool velk_dht_is_zero(const velk_dht_id& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}

// Orders a and b by XOR distance to target: <0 a closer, 0 same, >0 b closer.
inline int velk_dht_xor_cmp(const velk_dht_id& a, const velk_dht_id& b, const velk_dht_id& target) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    return (a[i] ^ target[i]) < (b[i] ^ target[i]) ? -1 : 1;
  }
  return 0;
}

// "pn" + 16-bit value, least significant byte first.
inline std::string velk_dht_tid(const char kind[3], uint16_t value) {
  std::string t(kind, 2);
  t.push_back(static_cast<char>(value & 0xff));
  t.push_back(static_cast<char>(value >> 8));
  return t;
}
