// The join window of a local identity applied to an arriving join request:
// a correct code only parks the request for the owner to accept; the fifth
// wrong code, or the first request after the expiry, closes the window.
#pragma once

#include <cstdint>

#include "velk/core/identity/identity_db.h"

inline constexpr int kVelkMaxWrongJoinCodes = 5;

enum class velk_join_verdict {
  already_joined,  // the requester's key is a signer already: answer with a certificate
  pending,         // right code: store as a pending incoming join request
  wrong_code,      // refuse: 403 "Invalid join code"
  not_enabled,     // refuse: 403 "Join mode not enabled"
};

// `seconds` is the core's seconds counter; `code` the meta's "code" (may be
// null). Logs and signals as the window changes.
velk_join_verdict velk_join_window_check(velk_identity_db* db, velk_identity* id,
                                         const uint8_t requester_key[32], const char* code,
                                         uint32_t seconds);
