// The link local discovery opens at once to a contact (or another host of an
// own identity) heard on the network, and what the pool shows of it: every
// address announced for the host is dialled, side by side, a dial that
// hangs counts as failed after kDialWait, one that failed waits its
// time-out, and one that passed the handshake is the one to dial after.
#include <cstring>

#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"

using namespace velk_nearby;

namespace {

bool of_link(const velk_connection& c, const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid) {
  return velk_nearby_same_id(c.luid, luid) && velk_nearby_same_id(c.ruid, ruid) && velk_nearby_same_id(c.rhid, rhid);
}

}  // namespace

velk_nearby_entry* velk_lan_discovery::entry_of(const uint8_t* uid, const uint8_t* host_id) {
  for (velk_nearby_entry& e : table_) {
    if (e.in_use && e.kind == kKindLocal && velk_nearby_same_id(e.uid, uid) && velk_nearby_same_id(e.host_id, host_id)) return &e;
  }
  return nullptr;
}

void velk_lan_discovery::settle_dials(velk_nearby_entry& e) {
  if (pool_ == nullptr || e.heard.empty()) return;
  const uint32_t now = velk_core_time(core_);
  for (velk_nearby_address& a : e.heard) {
    if (a.dial_cid == 0) continue;
    const velk_connection* dialled = nullptr;
    for (int i = 0; i < kVelkPoolSize && dialled == nullptr; ++i) {
      const velk_connection* c = pool_->at(i);
      if (c != nullptr && c->cid == a.dial_cid) dialled = c;
    }
    // A dial may take kDialWait: one that hangs longer counts as failed, so
    // that its address makes room and waits its time-out.
    if (dialled != nullptr && dialled->context_state == VELK_CTX_IN_MAKING && now - a.dial_started <= kDialWait) {
      continue;
    }
    a.dial_cid = 0;
    a.passed = dialled != nullptr && dialled->context_state == VELK_CTX_CONNECTED;
    a.failed = !a.passed;
    if (a.failed) a.failed_at = now;
  }
  // The duplicate rule may close our dial and keep the host's own link to
  // us: that link proves the host's address as well.
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection* c = pool_->at(i);
    if (c == nullptr || c->context_state != VELK_CTX_CONNECTED || c->via_relay || c->contact_request ||
        c->transport_kind != VELK_TRANSPORT_TCP || !velk_nearby_same_id(c->ruid, e.uid.data()) ||
        !velk_nearby_same_id(c->rhid, e.host_id.data())) {
      continue;
    }
    for (velk_nearby_address& a : e.heard) {
      if (std::memcmp(a.ip.data(), &c->remote_address, 4) != 0) continue;
      a.passed = true;
      a.failed = false;
    }
  }
  velk_nearby_choose_address(e);
}

void velk_lan_discovery::settle_all_dials() {
  for (velk_nearby_entry& e : table_) {
    if (e.in_use && e.kind == kKindLocal) settle_dials(e);
  }
}

void velk_lan_discovery::connect_at_once(const velk_nearby_announcement& a, const uint8_t address[4], uint16_t port) {
  if (pool_ == nullptr) return;
  velk_identity_db* ids = velk_core_identities(core_);
  if (velk_identity_find(ids, a.uid.data()) == nullptr ||
      velk_identity_find_signer(ids, a.uid.data(), a.signer_id.data()) == nullptr) {
    return;
  }
  const uint8_t* luid = nullptr;
  for (const velk_identity& id : ids->records) {
    if (id.has_private_key && velk_identity_is_contact(ids, id.uid, a.uid.data()) == 1) {
      luid = id.uid;
      break;
    }
  }
  if (luid == nullptr) {
    const velk_identity* self = velk_identity_find(ids, a.uid.data());
    if (self == nullptr || !self->has_private_key) return;
    luid = a.uid.data();  // another host of one of our own identities
  }
  uint8_t luid_copy[32];
  std::memcpy(luid_copy, luid, 32);
  uint32_t ip = 0;
  std::memcpy(&ip, address, 4);
  // Linked directly: nothing to do. Via a relay: a direct link is opened
  // beside it and the duplicate rule keeps the better one. A link still
  // being made to another address does not keep this one from being tried.
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection* c = pool_->at(i);
    if (c == nullptr || !of_link(*c, luid_copy, a.uid.data(), a.host_id.data())) continue;
    if (c->context_state == VELK_CTX_CONNECTED && !c->via_relay) return;
    if (c->context_state == VELK_CTX_IN_MAKING && !c->via_relay && c->remote_address == ip && c->remote_port == port) {
      return;
    }
  }
  uint8_t own[32];
  velk_core_host_id(core_, own);
  if (velk_nearby_same_id(a.host_id, own)) return;  // our own broadcast
  if (port == 0) return;                // no direct transport was announced
  // The dial is followed on the entry; an announcement not kept is not dialled.
  velk_nearby_entry* e = entry_of(a.uid.data(), a.host_id.data());
  if (e == nullptr) return;
  settle_dials(*e);
  velk_nearby_address* heard = velk_nearby_find_address(*e, address, port);
  if (heard == nullptr || heard->dial_cid != 0) return;
  if (heard->failed && velk_core_time(core_) - heard->failed_at < kFailedAddressWait) return;
  velk_connection* conn = pool_->init_connection(luid_copy, a.uid.data());
  if (conn == nullptr) return;
  std::memcpy(conn->rhid.data(), a.host_id.data(), 32);
  std::memcpy(conn->rsid.data(), a.signer_id.data(), 32);
  heard->dial_cid = conn->cid;
  heard->dial_started = velk_core_time(core_);
  pool_->open_direct(conn, ip, port);
}
