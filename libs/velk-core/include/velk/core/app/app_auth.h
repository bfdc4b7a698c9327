// App login: mutual Ed25519 proof over a transcript of both nonces, both keys
// and the app's name, then the decision: approved, quarantined until an
// admin app decides, or denied. Core thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct velk_core;
struct velk_app_perm;

enum velk_app_auth_state : int {
  VELK_AUTH_EXPECT_HELLO = 0,
  VELK_AUTH_EXPECT_AUTH = 1,
  VELK_AUTH_PENDING = 2,
  VELK_AUTH_DENIED = 3,
  VELK_AUTH_READY = 4,
};

struct velk_app_auth_slot {
  int state;
  uint8_t app_pubkey[32];
  uint8_t app_nonce[32];
  uint8_t core_nonce[32];
  char app_name[32];
  uint8_t app_id[32];
  char protocols[2][11];
  uint8_t protocol_count;
  uint8_t admin_requested;
};

inline constexpr int kVelkAuthSlots = 32;
inline constexpr const char* kVelkReasonAlreadyConnected = "this app is already connected";
inline constexpr const char* kVelkReasonDenied = "denied by the user";
inline constexpr const char* kVelkReasonRegistryFull = "too many apps are connected";

// A pending login as app.pending lists it.
struct velk_app_pending {
  uint8_t app_id[32];
  char name[32];
  char protocols[2][11];
  uint8_t protocol_count;
  uint8_t admin;
};

const velk_app_auth_slot* velk_app_auth_at(int slot);
// 1 asks the caller to close the slot; 0 keeps it.
int velk_app_auth_input(velk_core* core, int slot, bool in_process, const uint8_t* payload,
                        size_t length);
void velk_app_auth_transcript(velk_core* core, const velk_app_auth_slot* login, const char* context,
                              uint8_t out[32]);
void velk_app_auth_reply(velk_core* core, int slot, const char* status, const char* reason,
                         bool with_signature);
void velk_app_auth_ready(velk_core* core, int slot, const velk_app_perm* record);
void velk_app_auth_clear(velk_core* core, int slot);
// Forgets every login without signalling (tests).
void velk_app_auth_reset();
int velk_app_pending_list(velk_app_pending* out, int capacity);
// An admin's decision on a pending login: 0; -1 when no login with that app
// id is pending (or its record cannot be made); approving gives -2 when the
// registry is full: the login is denied and nothing is stored.
int velk_app_approve(velk_core* core, const uint8_t app_id[32]);
int velk_app_deny(velk_core* core, const uint8_t app_id[32]);
