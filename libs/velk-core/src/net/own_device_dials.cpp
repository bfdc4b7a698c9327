// What the pool's links tell of this device's standing with the other
// devices of its own identities (own_device_refusals.h).
#include <cstring>

#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"

namespace {

// Equal identities at both ends mean that the peer is another device of the same identity.
bool own_identity(const velk_connection& c) { return !c.contact_request && c.luid == c.ruid; }

// Only a direct dial shows the answering device itself.
bool own_direct_dial(const velk_connection& c) {
  return own_identity(c) && c.outgoing && !c.via_relay && !c.relay_session && c.transport_kind == VELK_TRANSPORT_TCP;
}

}  // namespace

// The records are kept per signer, so the question is asked for the signer this device uses now.
// Without a local signer there is nothing to refuse, and the answer is false.
bool velk_tcp_pool::own_devices_refuse(const uint8_t* uid) {
  const velk_signer* local = velk_identity_local_signer(identities(), uid);
  if (local == nullptr) return false;
  uint8_t signer[32];
  velk_signer_id(local->public_key, signer);
  return own_refusals_.suspected(uid, signer);
}

// Counts as a refusal only if the peer closed a direct dial in state VELK_PS_DH before a single
// byte came back.
void velk_tcp_pool::own_dial_closed_by_peer(const velk_connection* conn) {
  if (!own_direct_dial(*conn) || conn->protocol_state != VELK_PS_DH || conn->bytes_in != 0) return;
  // While a device of the identity keeps a link, the others have not all
  // heard of this device yet, or never will: nothing to suspect.
  if (own_link_running(conn->luid.data())) return;
  // True only when this refusal tipped the verdict, so further refusals do not signal the apps
  // again.
  if (own_refusals_.refused(conn->luid.data(), conn->lsid.data(), conn->rhid.data(), now())) {
    own_standing_changed(conn->luid.data());
  }
}

// Takes the evidence from a link that ends. One that was running clears the identity's records; a
// direct dial that got bytes but never ran shows only that this one host answers. With no bytes
// in, nothing is learned here.
void velk_tcp_pool::own_link_ended(const velk_connection* conn) {
  if (!own_identity(*conn)) return;
  bool changed = false;
  if (conn->protocol_state == VELK_PS_VELK_RUNNING) {
    changed = own_refusals_.linked(conn->luid.data());
  } else if (own_direct_dial(*conn) && conn->bytes_in > 0) {
    changed = own_refusals_.answered(conn->luid.data(), conn->lsid.data(), conn->rhid.data());
  }
  if (changed) own_standing_changed(conn->luid.data());
}

// A running link clears the suspicion at once, without waiting for it to end.
void velk_tcp_pool::own_link_up(const velk_connection* conn) {
  if (own_identity(*conn) && own_refusals_.linked(conn->luid.data())) own_standing_changed(conn->luid.data());
}

bool velk_tcp_pool::own_link_running(const uint8_t* uid) const {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection& c = slots_[i];
    // Free slots are passed over whatever their other fields still hold.
    if (c.context_state != VELK_CTX_FREE && c.protocol_state == VELK_PS_VELK_RUNNING && own_identity(c) &&
        std::memcmp(c.luid.data(), uid, 32) == 0) {
      return true;
    }
  }
  return false;
}

// Called after the verdict for the identity has flipped; it asks for the new one to choose the log
// line. The admin apps are signalled even if the identity or its signer is no longer found.
void velk_tcp_pool::own_standing_changed(const uint8_t* uid) {
  const velk_identity* id = velk_identity_find(identities(), uid);
  const velk_signer* local = velk_identity_local_signer(identities(), uid);
  if (id != nullptr && local != nullptr) {
    char code[kVelkFingerprintSize];
    velk_fingerprint(local->public_key, code);
    if (own_devices_refuse(uid)) {
      velk_log("Every device of '%s' that answers refuses this device (check code %s): it was probably removed", id->name,
               code);
    } else {
      velk_log("A device of '%s' links with or answers this device (check code %s): it is not taken for removed", id->name,
               code);
    }
  }
  core_->services.apps->signal_admins("identity");
}
