// Presence records as the core publishes, checks and applies them; the DHT
// service calls these on the core's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "velk/core/dht/dht_node.h"
#include "velk/core/dht/presence.h"

struct velk_core;

// Publishes the presence of one local identity: 0 when stored or when the
// identity has no public host, -1 on failure.
int velk_core_publish_presence(velk_core* core, velk_dht_node& node, const uint8_t uid[32]);
// Every local identity with a signer that holds a private key; the number
// whose publishing did not fail.
int velk_core_publish_all(velk_core* core, velk_dht_node& node);
// A found blob, kept only when it names and verifies with a signer of the
// contact `uid` holds.
std::optional<velk_presence> velk_core_check_presence(velk_core* core, const uint8_t uid[32],
                                                      std::span<const uint8_t> blob);
// Merges the record's relay-reachable hosts into the contact (role "dht").
void velk_core_apply_presence(velk_core* core, const uint8_t uid[32], const velk_presence& record);
