// The nearby table: what a datagram changes, and the connection it may open.
#include <arpa/inet.h>

#include <algorithm>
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

void release(velk_nearby_entry* e) { *e = velk_nearby_entry{}; }

bool stale(const velk_nearby_entry& e, uint32_t now) { return now - e.last_seen > kExpirySeconds; }

// The entry for (uid, host id when given): an announcement heard here
// before one from a request, and a request's only within its time.
const velk_nearby_entry* best_of(const std::array<velk_nearby_entry, kTableSize>& table, const uint8_t* uid,
                                 const uint8_t* host_id, uint32_t now) {
  const velk_nearby_entry* from_request = nullptr;
  for (const velk_nearby_entry& e : table) {
    if (!e.in_use || !velk_nearby_same_id(e.uid, uid)) continue;
    if (host_id != nullptr && !velk_nearby_same_id(e.host_id, host_id)) continue;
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
  // A host announces itself from the address it names; anyone else names a
  // third party (or forges a host's announcement).
  const bool from_sender = std::memcmp(address, &sender_address, 4) == 0;
  update_table(a, address, port, from_sender);
  connect_at_once(a, address, port);
}

void velk_lan_discovery::update_table(const velk_nearby_announcement& a, const uint8_t address[4], uint16_t port,
                                      bool from_sender) {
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
    if (!velk_nearby_same_id(e.uid, a.uid.data()) || !velk_nearby_same_id(e.host_id, a.host_id.data())) continue;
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
    settle_dials(e);
    if (velk_nearby_note_address(e, address, port, from_sender, now)) changed = true;
    if (changed) velk_core_signal_admins(core_, "nearby");
    return;
  }
  if (candidate < 0) candidate = make_room(a);
  if (candidate < 0) return;  // table full of fresh entries that keep their place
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
  velk_nearby_note_address(e, address, port, from_sender, now);
  velk_core_signal_admins(core_, "nearby");
}

bool velk_lan_discovery::ours_or_contacts(const uint8_t* uid) const {
  velk_identity_db* ids = velk_core_identities(core_);
  for (const velk_identity& id : ids->records) {
    if (!id.has_private_key) continue;
    if (std::memcmp(id.uid, uid, 32) == 0 || velk_identity_is_contact(ids, id.uid, uid) == 1) return true;
  }
  return false;
}

// 0 a stranger's; 1 a contact's or own identity's host that our identity
// store does not list (anyone can claim a host id); 2 a host it lists, or
// one that passed the handshake.
int velk_lan_discovery::standing(const std::array<uint8_t, 32>& uid, const std::array<uint8_t, 32>& host_id,
                                 bool passed) const {
  if (!ours_or_contacts(uid.data())) return 0;
  if (passed) return 2;
  return velk_identity_find_host(velk_core_identities(core_), uid.data(), host_id.data()) != nullptr ? 2 : 1;
}

int velk_lan_discovery::make_room(const velk_nearby_announcement& a) {
  const int coming = standing(a.uid, a.host_id, false);
  if (coming == 0) return -1;
  // A listed host's entry never goes; the others make room for what stands
  // above them, and unlisted hosts for each other, the oldest first.
  int victim = -1, victim_rank = 2;
  for (int i = 0; i < kTableSize; ++i) {
    const velk_nearby_entry& e = table_[static_cast<size_t>(i)];
    const bool passed = std::any_of(e.heard.begin(), e.heard.end(), [](const velk_nearby_address& h) { return h.passed; });
    const int r = standing(e.uid, e.host_id, passed);
    if (r >= 2 || r > coming) continue;
    if (victim < 0 || r < victim_rank ||
        (r == victim_rank && e.last_seen < table_[static_cast<size_t>(victim)].last_seen)) {
      victim = i;
      victim_rank = r;
    }
  }
  if (victim < 0) return -1;
  release(&table_[static_cast<size_t>(victim)]);
  velk_core_signal_admins(core_, "nearby");
  return victim;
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
    if (!e.in_use || !velk_nearby_same_id(e.uid, entry.uid.data()) || !velk_nearby_same_id(e.host_id, entry.host_id.data())) {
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
