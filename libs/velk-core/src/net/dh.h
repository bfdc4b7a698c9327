// Finite-field Diffie-Hellman over the RFC 3526 3072-bit group (generator
// 2), with the private value drawn from the core's secure random source.
// Computed with OpenSSL's constant-time BN, about three times mbedtls' DHM
// here; the values and their 384-byte padding are the same.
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

// The server's key pair made ahead. A hello is answered at once with the held
// pair, and the next one is made once the reply has gone, while the client
// works on its own exponentiation: one exponentiation less on the path of
// every handshake. Each pair answers one hello only. A pair is made only after
// one was taken, and one held longer than kMaxAgeSeconds is dropped unused, so
// an idle core keeps no private value in memory. Core thread only.
class velk_dh_spare {
 public:
  static constexpr uint32_t kMaxAgeSeconds = 60;

  // The held pair, or one made now when none is held; null after logging why.
  velk_dh_ptr take(uint8_t public_value[velk_c2c::kDhSize]);
  // Makes the next pair when the last one was taken.
  void refill(uint32_t now);
  // Drops a pair made more than kMaxAgeSeconds before `now`.
  void expire(uint32_t now);
  bool held() const { return dh_ != nullptr; }

 private:
  velk_dh_ptr dh_;
  uint8_t public_[velk_c2c::kDhSize] = {};
  uint32_t made_ = 0;
  bool wanted_ = false;  // a pair was taken since the last refill
};
