// Finite-field Diffie-Hellman over the RFC 3526 3072-bit group (generator
// 2), with the private value drawn from the core's secure random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "velk/core/net/connection.h"

using velk_dh_ptr = std::unique_ptr<velk_dh_context, velk_dh_deleter>;

// A context with the group set and a fresh key pair; its 384-byte public
// value goes to `public_value`. Null after logging why.
velk_dh_ptr velk_dh_start(uint8_t public_value[velk_c2c::kDhSize]);
// Reads the peer's public value (1..384 bytes); 0 or -1.
int velk_dh_read_peer(velk_dh_context* dh, const uint8_t* value, size_t length);
// The shared secret left-filled with zeros to 384 bytes; 0 or -1.
int velk_dh_secret(velk_dh_context* dh, uint8_t secret[velk_c2c::kDhSize]);
