// The relay client list: which endpoints serve which local identities.
#include <unistd.h>

#include <cstring>

#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/relay/relay_client.h"
#include "velk/core/timers.h"
#include "velk_endpoints.h"

namespace {

constexpr int kMaxUids = 8;
constexpr size_t kMaxDistinctEndpoints = 8;

// The context is the list that start_timer() registered.
void relay_tick(velk_core*, void* context) { static_cast<velk_relay_client_list*>(context)->tick(); }

}  // namespace

velk_relay_client_list::velk_relay_client_list(velk_core* core, velk_relay_session_opener* sessions, bool serving)
    : core_(core), sessions_(sessions), serving_(serving) {}

// Closes the sockets directly rather than through close(), so that no other service is called
// during teardown.
velk_relay_client_list::~velk_relay_client_list() {
  for (velk_relay_client& client : clients_) {
    if (client.fd >= 0) ::close(client.fd);
  }
}

void velk_relay_client_list::start_timer() { velk_timer_add(core_, relay_tick, this, 1); }

// Adds one client for an endpoint and identity; a null uid means the first local identity. Nothing
// connects here: the client starts out initial, and tick() makes the attempt.
void velk_relay_client_list::add_one(const char* endpoint, const uint8_t* uid) {
  if (core_->no_outside_services || endpoint == nullptr) return;
  uint8_t first[32];
  if (uid == nullptr) {
    if (velk_identity_local_uids(velk_core_identities(core_), &first, 1) < 1) return;
    uid = first;
  }
  velk_relay_client client;
  if (velk_parse_address(endpoint, std::strlen(endpoint), client.address, &client.port) != 0) return;
  // The same address, port and identity are listed once, so adding an endpoint again is harmless.
  for (const velk_relay_client& c : clients_) {
    if (std::memcmp(c.address, client.address, 4) == 0 && c.port == client.port &&
        std::memcmp(c.uid.data(), uid, 32) == 0) {
      return;
    }
  }
  std::memcpy(client.uid.data(), uid, 32);
  client.last_activity = now();
  client.state_since = client.last_activity;
  clients_.push_back(client);
  velk_relay_client& added = clients_.back();
  // Done on the stored element, not on the local one: the ring keeps a pointer into its client's
  // own ring_memory, and a copied pointer would still aim at the local variable.
  ring_buffer_init(&added.ring, added.ring_memory.data(), kVelkRelayRingSize);
}

void velk_relay_client_list::add(const char* endpoint) {
  velk_identity_db* ids = velk_core_identities(core_);
  // Above the limit no identity gets a client, rather than the first few getting one.
  if (velk_identity_count_local(ids) > kVelkRelayMaxLocalIdentities) return;
  uint8_t uids[kMaxUids][32];
  int n = velk_identity_local_uids(ids, uids, kMaxUids);
  for (int i = 0; i < n; ++i) add_one(endpoint, uids[i]);
}

void velk_relay_client_list::add_configured() {
  for (int i = 0; i < core_->relay_endpoint_count && i < kVelkMaxRelayEndpoints; ++i) add(core_->relay_endpoints[i]);
}

std::vector<std::string> velk_relay_client_list::endpoints() const {
  std::vector<std::string> out;
  for (const velk_relay_client& client : clients_) out.push_back(client.endpoint());
  return out;
}

// Gives a new identity the relays that the others already use. With relay X serving A and B and
// relay Y serving A, a new C gets two clients, one for X and one for Y.
void velk_relay_client_list::add_for_identity(const uint8_t* uid) {
  if (velk_identity_count_local(velk_core_identities(core_)) > kVelkRelayMaxLocalIdentities) return;
  if (clients_.empty()) {
    // The first local identity takes the endpoints of velk.conf: those
    // found no identity to serve at start. Only without any, the default.
    for (int i = 0; i < core_->relay_endpoint_count && i < kVelkMaxRelayEndpoints; ++i) {
      add_one(core_->relay_endpoints[i], uid);
    }
    // Still empty also when none of the configured endpoints could be parsed.
    if (clients_.empty()) add_one(VELK_DEFAULT_RELAY, uid);
    return;
  }
  // The endpoints are gathered before any is added, because add_one() appends to clients_, the
  // container this loop walks.
  std::vector<std::string> distinct;
  for (const velk_relay_client& client : clients_) {
    std::string url = "velk://" + client.endpoint();
    bool seen = false;
    for (const std::string& d : distinct) seen = seen || d == url;
    if (!seen && distinct.size() < kMaxDistinctEndpoints) distinct.push_back(url);
  }
  for (const std::string& url : distinct) add_one(url.c_str(), uid);
}

// Kept, they would be listed as "initial" for ever, serving nobody.
void velk_relay_client_list::close_for_identity(const uint8_t* uid) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (std::memcmp(it->uid.data(), uid, 32) != 0) {
      ++it;
      continue;
    }
    // Clients in these two states hold no connection to end, so they are only erased.
    if (it->state != VELK_RELAY_INITIAL && it->state != VELK_RELAY_WAIT_RECONNECT) close(&*it);
    it = clients_.erase(it);
  }
}

// Drops the clients of this relay for all identities and returns how many there were.
int velk_relay_client_list::remove(const uint8_t address[4], uint16_t port) {
  int removed = 0;
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (std::memcmp(it->address, address, 4) == 0 && it->port == port) {
      // Works in any state, as close() skips a descriptor of -1.
      close(&*it);
      it = clients_.erase(it);
      removed++;
    } else {
      ++it;
    }
  }
  return removed;
}

void velk_relay_init(velk_core* core, bool serving) {
  // Null when the pool does not offer session opening. The pool must exist before this runs, since
  // the result is looked up once and kept.
  auto* pool = dynamic_cast<velk_relay_session_opener*>(core->services.pool.get());
  auto list = std::make_unique<velk_relay_client_list>(core, pool, serving);
  list->start_timer();
  core->services.relays = std::move(list);
}

std::string velk_relay_default_url() { return std::string("velk://") + VELK_DEFAULT_RELAY; }
