/*
 * Decides what becomes of a request to join an identity: already a signer, window closed, wrong
 * code, or pending. The tests run in that order, so an existing signer is recognised even with the
 * window closed and uses up no attempt. Expiry is noticed only here, when a request arrives.
 */
#include "velk/core/identity/join_window.h"

#include <cstring>

namespace {

bool all_zero(const uint8_t* key) {
  for (int i = 0; i < 32; ++i) {
    if (key[i]) return false;
  }
  return true;
}

}  // namespace

velk_join_verdict velk_join_window_check(velk_identity_db* db, velk_identity* id,
                                         const uint8_t requester_key[32], const char* code,
                                         uint32_t seconds) {
  const velk_store_env& env = db->env;
  if (!all_zero(requester_key)) {
    for (int i = 0; i < id->signer_count; ++i) {
      if (std::memcmp(id->signers[i].public_key, requester_key, 32) == 0) {
        return velk_join_verdict::already_joined;
      }
    }
  }
  // An expiry of 0 means no time limit; otherwise the window still holds during the expiry second
  // itself.
  if (id->join_enabled && id->join_expiry != 0 && id->join_expiry < seconds) {
    env.logf("join window for '%s' expired", id->name);
    velk_identity_close_join_window(id);
    env.signal_app("identity");
  }
  if (!id->join_enabled) {
    env.logf("join-identity request rejected: join mode not enabled for '%s'", id->name);
    return velk_join_verdict::not_enabled;
  }
  // The length test refuses longer input that merely begins with the right code.
  if (code != nullptr && std::strncmp(code, id->join_code, 6) == 0 && std::strlen(code) <= 6) {
    return velk_join_verdict::pending;
  }
  ++id->wrong_join_codes;
  env.logf("join-identity request for '%s' rejected: wrong code (%d/%d)", id->name,
           id->wrong_join_codes, kVelkMaxWrongJoinCodes);
  if (id->wrong_join_codes >= kVelkMaxWrongJoinCodes) {
    env.logf("join window for '%s' closed after repeated wrong codes", id->name);
    velk_identity_close_join_window(id);
    env.signal_admin("joinMode.locked");
  }
  env.signal_app("identity");
  return velk_join_verdict::wrong_code;
}
