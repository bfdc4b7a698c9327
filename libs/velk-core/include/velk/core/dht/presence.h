// Presence records: which hosts of an identity exist and through which relay
// each is reached, signed by one of the identity's signers and stored in the
// DHT as a mutable item under velk_presence_key(uid). Layout in dht_format.h.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velk/core/dht/dht_node.h"

struct velk_presence_host {
  velk_dht_id hid{};
  std::string relay_host;  // empty: no relay known
  uint16_t relay_port = 0;
};

// A record that parsed and verified.
struct velk_presence {
  velk_dht_id uid{};
  std::vector<velk_presence_host> hosts;  // at most 8
  uint32_t ts = 0;
  uint8_t f = 0;
};

// SHA-256(uid || "presence").
velk_dht_id velk_presence_key(const velk_dht_id& uid);

// The map {v, sid, ts, f, hosts} followed by the Ed25519 signature over
// "presence" || ts (8 bytes, big-endian) || map. Only the first 8 hosts are
// written; a host's `t` holds "relay://host:port" when both are known.
// Empty on an encoding failure (the map outgrew its 800-byte area).
std::vector<uint8_t> velk_presence_build(const uint8_t public_key[32], const uint8_t private_key[64],
                                         uint32_t ts, std::span<const velk_presence_host> hosts);

// Parses a found blob and verifies it against the contact's signers (their
// public keys): the signer named by `sid` must be one of them. nullopt for a
// record that does not parse, names another signer or fails verification.
std::optional<velk_presence> velk_presence_verify(std::span<const uint8_t> blob, const velk_dht_id& uid,
                                                  std::span<const std::array<uint8_t, 32>> signers);
