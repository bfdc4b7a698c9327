// The nearby table: what a datagram changes, and the connection it may open.
#include <arpa/inet.h>

#include <cstring>

#include "velk/core/app/app_rpc.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/platform.h"

using namespace velk_nearby;

namespace {

bool same_nearby_id(const std::array<uint8_t, 32>& a, const uint8_t* b) { return std::memcmp(a.data(), b, 32) == 0; }

void release(velk_nearby_entry* e) { *e = velk_nearby_entry{}; }

bool stale(const velk_nearby_entry& e, uint32_t now) { return now - e.last_seen > kExpirySeconds; }

// The entry for (uid, host id when given): an announcement heard here
// before one from a request, and a request's only within its time.
const velk_nearby_entry* best_of(const std::array<velk_nearby_entry, kTableSize>& table, const uint8_t* uid,
                                 const uint8_t* host_id, uint32_t now) {
  const velk_nearby_entry* from_request = nullptr;
  for (const velk_nearby_entry& e : table) {
    if (!e.in_use || !same_nearby_id(e.uid, uid)) continue;
    if (host_id != nullptr && !same_nearby_id(e.host_id, host_id)) continue;
    if (e.kind == kKindLocal) return &e;
    if (from_request == nullptr && !stale(e, now)) from_request = &e;
  }
  return from_request;
}

}  // namespace

void velk_lan_discovery::receive(uint32_t sender_address, uint16_t, const uint8_t* bytes, size_t length) {
  velk_nearby_announcement a;
  if (!velk_nearby_parse(bytes, length, &a)) return;
  // Address: the sender's, unless the first transport is "velk://a.b.c.d:port".
  uint8_t address[4];
  std::memcpy(address, &sender_address, 4);  // network byte order
  uint16_t port = 0;
  const char* t = a.transport.c_str();
  if (a.transport.size() > 7 && a.transport.compare(0, 7, "velk://") == 0) {
    if (velk_parse_ip(t, a.transport.size(), address) != 0) {
      velk_log("nearby: '%s' advertises unusable transport '%s' — ignoring", a.name.c_str(), t);
      return;
    }
    if (velk_parse_port(t, a.transport.size(), &port) != 0) {
      velk_log("nearby: '%s' advertises transport '%s' with unparseable port — ignoring", a.name.c_str(), t);
      return;
    }
  }
  update_table(a, address, port);
  connect_at_once(a, address, port);
}

void velk_lan_discovery::update_table(const velk_nearby_announcement& a, const uint8_t address[4], uint16_t port) {
  uint32_t now = velk_core_time(core_);
  int candidate = -1;
  for (int i = 0; i < kTableSize; ++i) {
    velk_nearby_entry& e = table_[static_cast<size_t>(i)];
    if (!e.in_use) {
      candidate = i;
      continue;
    }
    if (stale(e, now)) {
      release(&e);
      velk_core_signal_admins(core_, "nearby");
      continue;
    }
    if (!same_nearby_id(e.uid, a.uid.data()) || !same_nearby_id(e.host_id, a.host_id.data())) continue;
    if (e.kind == kKindContactRequest) {
      // The host's own announcement takes the place of what a request said.
      release(&e);
      candidate = i;
      break;
    }
    e.last_seen = now;
    bool changed = false;
    char name[sizeof e.name] = {};
    std::memcpy(name, a.name.data(), a.name.size());
    if (std::memcmp(e.name, name, sizeof name) != 0) {
      std::memcpy(e.name, name, sizeof name);
      changed = true;
    }
    if (e.claim != (a.claim ? 1 : 0)) {
      e.claim = a.claim ? 1 : 0;
      changed = true;
    }
    // A device that changed its address is dialled at the new one, not at
    // the old one until the entry expires.
    if (e.kind == kKindLocal && (std::memcmp(e.address, address, 4) != 0 || e.port != port)) {
      std::memcpy(e.address, address, 4);
      e.port = port;
      changed = true;
    }
    if (changed) velk_core_signal_admins(core_, "nearby");
    return;
  }
  if (candidate < 0) return;  // table full of fresh entries
  velk_nearby_entry& e = table_[static_cast<size_t>(candidate)];
  e.in_use = 1;
  e.kind = kKindLocal;
  e.last_seen = now;
  e.uid = a.uid;
  e.host_id = a.host_id;
  e.signer_id = a.signer_id;
  e.pubkey = a.pubkey;
  std::memcpy(e.name, a.name.data(), a.name.size());
  e.claim = a.claim ? 1 : 0;
  e.product = a.product;
  std::memcpy(e.address, address, 4);
  e.port = port;
  velk_core_signal_admins(core_, "nearby");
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
  if (velk_connection* existing = pool_->find(luid_copy, a.uid.data(), a.host_id.data())) {
    if (existing->context_state == VELK_CTX_IN_MAKING) return;
    if (existing->context_state != VELK_CTX_CONNECTED) {
      velk_log("nearby: Unexpected context state");
      return;
    }
    // Connected directly: nothing to do. Via a relay: a direct link is
    // opened beside it and the duplicate rule keeps the better one.
    if (!existing->via_relay) return;
  }
  uint8_t own[32];
  velk_core_host_id(core_, own);
  if (same_nearby_id(a.host_id, own)) return;  // our own broadcast
  if (port == 0) return;             // no direct transport was announced
  velk_connection* conn = pool_->init_connection(luid_copy, a.uid.data());
  if (conn == nullptr) return;
  std::memcpy(conn->rhid.data(), a.host_id.data(), 32);
  std::memcpy(conn->rsid.data(), a.signer_id.data(), 32);
  uint32_t ip = 0;
  std::memcpy(&ip, address, 4);
  pool_->open_direct(conn, ip, port);
}

const velk_nearby_entry* velk_lan_discovery::find(const uint8_t* uid) const {
  if (uid == nullptr) return nullptr;
  return best_of(table_, uid, nullptr, velk_core_time(core_));
}

const velk_nearby_entry* velk_lan_discovery::find_host(const uint8_t* uid, const uint8_t* host_id) const {
  if (uid == nullptr || host_id == nullptr) return nullptr;
  return best_of(table_, uid, host_id, velk_core_time(core_));
}

void velk_lan_discovery::add_from_request(velk_nearby_entry entry) {
  for (velk_nearby_entry& e : table_) {
    if (!e.in_use || !same_nearby_id(e.uid, entry.uid.data()) || !same_nearby_id(e.host_id, entry.host_id.data())) {
      continue;
    }
    if (e.kind == kKindLocal) return;
    release(&e);
  }
  add(std::move(entry));
}

void velk_lan_discovery::drop_stale_request_entries() {
  const uint32_t now = velk_core_time(core_);
  bool dropped = false;
  for (velk_nearby_entry& e : table_) {
    if (!e.in_use || e.kind != kKindContactRequest || !stale(e, now)) continue;
    release(&e);
    dropped = true;
  }
  if (dropped) velk_core_signal_admins(core_, "nearby");
}

void velk_lan_discovery::add(velk_nearby_entry entry) {
  for (velk_nearby_entry& e : table_) {
    if (e.in_use) continue;
    e = std::move(entry);
    e.in_use = 1;
    return;
  }
  velk_log("Dropped a nearby entry due to memory being full.");
}

void velk_lan_discovery::clear() {
  for (velk_nearby_entry& e : table_) release(&e);
}
