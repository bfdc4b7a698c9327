// Choosing an address for a contact's host and dialling it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "velk/core/app/app_store.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/platform.h"

namespace {

// The first transport of the wanted kind whose address and a non-zero port
// parse and that `failed` (when given) does not name; null when there is none.
const char* first_usable(const velk_host& host, bool relay, uint32_t* address, uint16_t* port,
                         const velk_listed_dials* failed = nullptr, const uint8_t* ruid = nullptr) {
  for (int i = 0; i < host.transport_count && i < kVelkMaxTransports; ++i) {
    const char* url = host.transports[i];
    if (velk_is_relay_url(url, std::strlen(url)) != relay) continue;
    uint8_t ip[4];
    uint16_t p = 0;
    if (velk_parse_address(url, std::strlen(url), ip, &p) != 0 || p == 0) continue;
    if (failed != nullptr && failed->failed(velk_listed_host_of(ruid, host.host_id), url)) continue;
    std::memcpy(address, ip, 4);  // network byte order, as parsed
    *port = p;
    return url;
  }
  return nullptr;
}

// A copy of uid's host entries; none without a record. Dialling a host can
// look the contact up in the DHT, and a record found at once puts a new host
// entry into the very list being walked: walks go over this copy.
std::optional<std::vector<velk_host>> hosts_to_dial(velk_identity_db* ids, const uint8_t* uid) {
  const std::vector<velk_host>* hosts = velk_identity_hosts(ids, uid);
  if (hosts == nullptr) return std::nullopt;
  return *hosts;
}

}  // namespace

void velk_tcp_pool::connect_host(const uint8_t* luid, const uint8_t* ruid, const velk_host& host) {
  velk_connection* existing = find(luid, ruid, host.host_id);
  uint32_t address = 0;
  uint16_t port = 0;
  if (existing != nullptr && existing->context_state != VELK_CTX_CLOSING) {
    // A relayed link does not keep a direct one from being tried: the
    // duplicate rule then keeps the direct link and closes the relayed one.
    if (existing->context_state == VELK_CTX_CONNECTED && existing->via_relay &&
        !direct_attempt_running(luid, ruid, host.host_id) && first_usable(host, false, &address, &port)) {
      velk_connection* conn = init_connection(luid, ruid);
      if (conn == nullptr) return;
      std::memcpy(conn->rhid.data(), host.host_id, 32);
      open_connection(conn, address, port);
    }
    return;
  }
  // An address heard on the local network first; then the host's direct
  // transports; through a relay the TCP connection goes to the relay
  // server, which joins it to the host registered there. Addresses that
  // failed since the host was last reached wait for their turn.
  // What a request's meta said of its requester's address comes only after
  // every address the host lists.
  auto* nearby = dynamic_cast<velk_lan_discovery*>(core_->services.discovery.get());
  const velk_nearby_entry* heard = nearby ? nearby->find_host(ruid, host.host_id) : nullptr;
  const bool announced = heard != nullptr && heard->port != 0 && heard->kind == velk_nearby::kKindLocal;
  if (announced) {
    std::memcpy(&address, heard->address, 4);
    connect_address(luid, ruid, host.host_id, address, heard->port);
  } else if (const char* direct = first_usable(host, false, &address, &port, &listed_dials_, ruid)) {
    dial_listed(luid, ruid, host, direct, address, port, false);
  } else if (const char* relay = first_usable(host, true, &address, &port, &listed_dials_, ruid)) {
    dial_listed(luid, ruid, host, relay, address, port, true);
  } else if (heard != nullptr && heard->port != 0) {
    std::memcpy(&address, heard->address, 4);
    connect_address(luid, ruid, host.host_id, address, heard->port);
  } else {
    // Nothing (more) to dial: the DHT may know a relay the host is
    // reachable at. The host's addresses are all tried again next time.
    listed_dials_.forget(velk_listed_host_of(ruid, host.host_id));
    core_->services.dht->lookup_presence(velk_id32_from(ruid), true);
  }
}

void velk_tcp_pool::dial_listed(const uint8_t* luid, const uint8_t* ruid, const velk_host& host, const char* url,
                                uint32_t address, uint16_t port, bool relay) {
  const uint32_t first_new = next_cid_;
  connect_address(luid, ruid, host.host_id, address, port);
  velk_connection* dialled = find(luid, ruid, host.host_id);
  if (dialled == nullptr || dialled->cid < first_new || dialled->context_state != VELK_CTX_IN_MAKING) return;
  dialled->via_relay = relay;
  listed_dials_.dialled(dialled->cid, velk_listed_host_of(ruid, host.host_id), url);
}

void velk_tcp_pool::listed_dial_ended(const velk_connection* conn) {
  std::optional<velk_listed_host> host = listed_dials_.ended(conn->cid);
  if (!host) return;
  const velk_host* entry = velk_identity_find_host(identities(), host->ruid.data(), host->rhid.data());
  uint32_t address = 0;
  uint16_t port = 0;
  if (entry != nullptr && (first_usable(*entry, false, &address, &port, &listed_dials_, host->ruid.data()) ||
                           first_usable(*entry, true, &address, &port, &listed_dials_, host->ruid.data()))) {
    return;  // the next dial tries the host's next address
  }
  listed_dials_.forget(*host);
  const velk_identity* contact = velk_identity_find(identities(), host->ruid.data());
  unreachable_hosts_log_.write(velk_listed_host_key(*host),
                               velk_format("No listed address of host %s of '%s' (uid %s) answers: a DHT lookup is due",
                                           velk_short_id(host->rhid.data()).c_str(),
                                           contact != nullptr ? contact->name : "",
                                           velk_short_id(host->ruid.data()).c_str()));
  if (std::find(lookups_due_.begin(), lookups_due_.end(), host->ruid) == lookups_due_.end()) {
    lookups_due_.push_back(host->ruid);
  }
}

void velk_tcp_pool::look_up_unreachable_hosts() {
  std::vector<velk_id32> due;
  due.swap(lookups_due_);
  for (const velk_id32& uid : due) core_->services.dht->lookup_presence(uid, true);
}

bool velk_tcp_pool::direct_attempt_running(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid) const {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.context_state == VELK_CTX_CLOSING || c.via_relay) continue;
    if (std::memcmp(c.luid.data(), luid, 32) == 0 && std::memcmp(c.ruid.data(), ruid, 32) == 0 &&
        std::memcmp(c.rhid.data(), rhid, 32) == 0) {
      return true;
    }
  }
  return false;
}

int velk_tcp_pool::connect(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid) {
  velk_identity_db* ids = identities();
  const velk_identity* local = velk_identity_find(ids, luid);
  if (local == nullptr || !local->has_private_key) return 0;
  if (std::memcmp(luid, ruid, 32) != 0 && velk_identity_is_contact(ids, luid, ruid) != 1) return 0;
  std::optional<std::vector<velk_host>> hosts = hosts_to_dial(ids, ruid);
  if (!hosts || hosts->empty()) return 0;
  int dialled = 0;
  for (const velk_host& host : *hosts) {
    if (rhid != nullptr && std::memcmp(host.host_id, rhid, 32) != 0) continue;
    // Our own entry in our own identity's host list is not a peer.
    if (std::memcmp(host.host_id, host_id(), 32) == 0) continue;
    connect_host(luid, ruid, host);
    dialled++;
  }
  return dialled;
}

namespace {

constexpr uint8_t kPinAlways = 0;

bool is_zero(const uint8_t* id) {
  for (int i = 0; i < 32; ++i) {
    if (id[i] != 0) return false;
  }
  return true;
}

bool is_local(velk_identity_db* ids, const uint8_t* uid) {
  const velk_identity* id = velk_identity_find(ids, uid);
  return id != nullptr && id->has_private_key;
}

}  // namespace

void velk_tcp_pool::connect_pin(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid, uint8_t policy) {
  // A pin asks to keep a link, never for one the identity may not have.
  if (!velk_identity_may_link(identities(), luid, ruid)) return;
  std::optional<std::vector<velk_host>> hosts = hosts_to_dial(identities(), ruid);
  if (!hosts) return;
  if (is_zero(rhid)) {
    for (const velk_host& host : *hosts) connect_host(luid, ruid, host);
    if (!hosts->empty()) return;
    if (policy == kPinAlways) {
      connect_by_uid(luid, ruid);
    } else {
      connect_nearby(luid, ruid);
    }
    return;
  }
  bool known = false;
  for (const velk_host& host : *hosts) {
    if (std::memcmp(host.host_id, rhid, 32) != 0) continue;
    known = true;
    connect_host(luid, ruid, host);
  }
  // A pinned host we hold no entry for: ask the DHT now, past the limiter,
  // as an "always" pin asks to be kept connected.
  if (!known && policy == kPinAlways) core_->services.dht->lookup_presence(velk_id32_from(ruid), false);
}

void velk_tcp_pool::connect_by_uid(const uint8_t* luid, const uint8_t* ruid) {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection& c = slots_[i];
    if (c.context_state != VELK_CTX_FREE && std::memcmp(c.luid.data(), luid, 32) == 0 &&
        std::memcmp(c.ruid.data(), ruid, 32) == 0) {
      return;
    }
  }
  if (!connect_nearby(luid, ruid)) core_->services.dht->lookup_presence(velk_id32_from(ruid), true);
}

bool velk_tcp_pool::connect_nearby(const uint8_t* luid, const uint8_t* ruid) {
  auto* nearby = dynamic_cast<velk_lan_discovery*>(core_->services.discovery.get());
  const velk_nearby_entry* heard = nearby ? nearby->find(ruid) : nullptr;
  if (heard == nullptr || heard->port == 0) return false;
  uint32_t address = 0;
  std::memcpy(&address, heard->address, 4);
  connect_address(luid, ruid, heard->host_id.data(), address, heard->port);
  return true;
}

void velk_tcp_pool::pin_redial() {
  for (const velk_pin& pin : velk_apps_collect_pins(core_)) {
    if (pin.policy == kPinAlways && is_local(identities(), pin.luid)) {
      connect_pin(pin.luid, pin.ruid, pin.rhid, pin.policy);
    }
  }
}

void velk_tcp_pool::maintain() {
  velk_identity_db* ids = identities();
  if (velk_identity_count_local(ids) == 0) return;
  std::vector<velk_pin> pins = velk_apps_collect_pins(core_);
  std::vector<velk_id32> locals;
  for (const velk_identity& id : ids->records) {
    if (id.has_private_key) locals.push_back(velk_id32_from(id.uid));
  }
  for (const velk_id32& uid : locals) {
    for (const velk_host& own : hosts_to_dial(ids, uid.data()).value_or(std::vector<velk_host>{})) {
      if (std::memcmp(own.host_id, host_id(), 32) != 0) connect_host(uid.data(), uid.data(), own);
    }
  }
  for (const velk_pin& pin : pins) {
    if (is_local(ids, pin.luid)) connect_pin(pin.luid, pin.ruid, pin.rhid, pin.policy);
  }
  for (const velk_id32& uid : locals) {
    const velk_identity* local = velk_identity_find(ids, uid.data());
    if (local == nullptr) continue;
    const std::vector<velk_id32> contacts = local->contacts;
    for (const velk_id32& contact : contacts) {
      // With pins, the contacts they do not name are tried on the local
      // network only, whatever their record holds.
      bool pinned = false;
      for (const velk_pin& pin : pins) {
        pinned = pinned || (std::memcmp(pin.luid, uid.data(), 32) == 0 && std::memcmp(pin.ruid, contact.data(), 32) == 0);
      }
      if (pinned) continue;
      if (!pins.empty()) {
        connect_nearby(uid.data(), contact.data());
        continue;
      }
      std::optional<std::vector<velk_host>> hosts = hosts_to_dial(ids, contact.data());
      if (!hosts) continue;
      if (hosts->empty()) {
        connect_by_uid(uid.data(), contact.data());
      } else {
        for (const velk_host& host : *hosts) connect_host(uid.data(), contact.data(), host);
      }
    }
  }
}
