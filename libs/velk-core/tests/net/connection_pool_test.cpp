#include "velk/core/net/connection_pool.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "e2e/loopback_listener.h"
#include "running_link.h"
#include "test_support.h"
#include "velk/core/app/app_store.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/ed25519.h"
#include "velk/core/events.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/transport_address.h"

using namespace velk_test;

namespace {

std::vector<std::vector<uint8_t>> g_sent;

int capture(velk_connection*, const uint8_t* bytes, size_t length) {
  g_sent.emplace_back(bytes, bytes + length);
  return static_cast<int>(length);
}

class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    g_sent.clear();
    velk_event_queue_reset();
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  }

  // A running link with a fake transport, silent since `since`.
  velk_connection* running(uint32_t since) {
    velk_connection* c = running_link(pool, a, b, capture);
    c->last_input = since;
    return c;
  }

  log_capture log;
  temp_dir dir;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
  uint8_t a[32] = {1};
  uint8_t b[32] = {2};
};

TEST_F(Pool, HundredSlotsThenRefusalAndReuseKeepsTheRing) {
  std::vector<velk_connection*> taken;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection* c = pool->init_connection(a, b);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(pool->index_of(c), i);
    EXPECT_EQ(c->cid, static_cast<uint32_t>(i + 1));
    taken.push_back(c);
  }
  EXPECT_EQ(pool->init_connection(a, b), nullptr);
  EXPECT_TRUE(log.contains("No vacant velk context found"));

  velk_connection* victim = taken[37];
  const uint8_t* ring = victim->ring_memory.get();
  ring_buffer_write(&victim->ring, a, 10);
  pool->close(victim);
  EXPECT_EQ(victim->context_state, VELK_CTX_FREE);
  EXPECT_EQ(pool->at(37), nullptr);
  velk_connection* again = pool->init_connection(b, a);
  ASSERT_EQ(again, victim);
  EXPECT_EQ(again->ring_memory.get(), ring);
  EXPECT_EQ(ring_buffer_length(&again->ring), 0u);
  EXPECT_EQ(again->cid, 101u);
  EXPECT_TRUE(pool->is_valid(again));
  velk_connection outside;
  EXPECT_FALSE(pool->is_valid(&outside));
}

TEST_F(Pool, LookupsByTriple) {
  uint8_t host[32] = {9};
  velk_connection* first = running(5);
  std::memcpy(first->rhid.data(), host, 32);
  velk_connection* second = running(7);
  std::memcpy(second->rhid.data(), host, 32);
  EXPECT_EQ(pool->find(a, b, host), first);
  EXPECT_EQ(pool->find_latest(a, b, host), second);
  EXPECT_TRUE(pool->exists(a, b));
  EXPECT_FALSE(pool->exists(b, a));
  pool->close_all();
  EXPECT_EQ(pool->find(a, b, host), nullptr);
  EXPECT_FALSE(pool->exists(a, b));
}

TEST_F(Pool, SilentPeerIsPingedOnceThenDropped) {
  velk_connection* c = running(100);
  pool->check(110);
  EXPECT_TRUE(g_sent.empty());
  pool->check(111);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(c->last_ping, 111u);
  pool->check(125);
  EXPECT_EQ(g_sent.size(), 1u);
  pool->check(140);
  EXPECT_EQ(c->context_state, VELK_CTX_CONNECTED);
  pool->check(141);
  EXPECT_EQ(c->context_state, VELK_CTX_FREE);
  EXPECT_TRUE(log.contains("Connection lost: ping timeout"));
}

TEST_F(Pool, InputAfterAPingAllowsTheNextOne) {
  velk_connection* c = running(100);
  pool->check(111);
  c->last_input = 120;
  pool->check(130);
  EXPECT_EQ(g_sent.size(), 1u);
  pool->check(131);
  EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(Pool, StalledSetupAndStalledWritesAreClosed) {
  // The set-up time counts from the start: bytes that trickle in do not
  // make it longer.
  velk_connection* making = pool->init_connection(a, b);
  making->created = 100;
  making->last_input = 139;
  velk_connection* stalled = running(100);
  stalled->output_blocked = true;
  pool->check(140);
  EXPECT_EQ(making->context_state, VELK_CTX_IN_MAKING);
  EXPECT_EQ(stalled->context_state, VELK_CTX_CONNECTED);
  EXPECT_TRUE(g_sent.empty());  // a blocked link is not pinged
  pool->check(141);
  EXPECT_EQ(making->context_state, VELK_CTX_FREE);
  EXPECT_EQ(stalled->context_state, VELK_CTX_FREE);
  EXPECT_TRUE(log.contains("Connection setup timeout (IN_MAKING 40s). Closing connection 0"));
  EXPECT_TRUE(log.contains("Connection lost: write stalled, no input for 40s, closing connection 1"));
}

TEST_F(Pool, OversizedChunkClosesTheLink) {
  velk_connection* c = running(1);
  std::vector<uint8_t> big(kVelkRingSize + 1);
  pool->feed_rx(c, big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(c->context_state, VELK_CTX_FREE);
  EXPECT_TRUE(log.contains("No space in ring buffer, for message of len = 4194305."));
}

// A connection whose receive ring is full stays out of the poll set, with a
// throttled line (first 3, then every 1000th); descriptors 0 to 2 are
// polled like any other.
TEST_F(Pool, ClosedAndFullConnectionsStayOutOfThePollSet) {
  velk_connection* c = running(1);
  auto lines = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.str().find(text); at != std::string::npos; at = log.str().find(text, at + 1)) ++n;
    return n;
  };
  auto collected = [&] {
    velk_poll_set set;
    pool->collect(set);
    return set.entries().size();
  };
  size_t polled = 0;
  c->fd = 0;
  EXPECT_EQ(collected(), 1u) << "standard input is a descriptor like any other";
  // A closed descriptor costs no check per turn: poll() reports it (POLLNVAL)
  // and the loop drops it from the turn.
  c->fd = 1000;
  EXPECT_EQ(collected(), 1u);

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  c->fd = pair[0];
  std::vector<uint8_t> fill(kVelkRingSize);
  ring_buffer_write(&c->ring, fill.data(), kVelkRingSize);
  for (int i = 0; i < 1000; ++i) polled += collected();
  EXPECT_EQ(polled, 0u);
  std::string full = "connection pool[0] RX ring full (luid 0100.. ruid 0200..) — fd " + std::to_string(pair[0]) +
                     " off the select set until it drains (";
  EXPECT_EQ(lines(full), 4u);
  EXPECT_TRUE(log.contains(full + "1000)\n"));
  ring_buffer_skip(&c->ring, 1);
  EXPECT_EQ(collected(), 1u);
  ::close(pair[1]);
}

// The busy-loop report names the pool's connections and the listen socket
// with these labels.
TEST_F(Pool, BusyDescriptorsAreLabelled) {
  velk_connection* c = running(1);
  c->fd = 77;
  EXPECT_EQ(pool->describe(77), "connection pool[0] (luid 0100.. ruid 0200.. state 2 proto " +
                                    std::to_string(VELK_PS_VELK_RUNNING) + " rb_free 4194304)");
  c->contact_request = true;
  ring_buffer_write(&c->ring, a, 4);
  EXPECT_EQ(pool->describe(77), "connection pool[0] (luid 0100.. ruid 0200.. state 2 proto " +
                                    std::to_string(VELK_PS_VELK_RUNNING) + " contact-req rb_free 4194300)");
  c->fd = -1;
  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(0, true, false);
  EXPECT_EQ(listener.describe(listener.fd()), "velk server sock");
}

TEST_F(Pool, PendingFrameIsFlushedInPieces) {
  velk_connection* c = running(1);
  c->pending = {1, 2, 3, 4, 5, 6};
  c->pending_written = 2;
  c->output_blocked = true;
  EXPECT_EQ(pool->flush_pending(c), 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0], (std::vector<uint8_t>{3, 4, 5, 6}));
  EXPECT_TRUE(c->pending.empty());
  EXPECT_FALSE(c->output_blocked);
}

// Two pools of two cores in this process, talking TCP over loopback.
TEST_F(Pool, TwoPoolsHandshakeOverLoopback) {
  auto other = make_core();
  std::memset(core->host_id, 0x11, 32);
  std::memset(other->host_id, 0x22, 32);
  velk_core_connection_pool_init(other.get());
  auto* server_pool = static_cast<velk_tcp_pool*>(other->services.pool.get());
  other->services.listener->open(0, true, false);
  uint16_t port = other->listen_port;
  ASSERT_NE(port, 0);

  // Both identities local to both cores: each side knows the other, as a
  // contact.
  for (uint8_t n : {1, 2}) {
    velk_identity id;
    std::memset(id.uid, n, 32);
    id.contacts.push_back(velk_id32_from(std::vector<uint8_t>(32, static_cast<uint8_t>(3 - n)).data()));
    uint8_t seed[32];
    std::memset(seed, n, 32);
    ed25519_create_keypair(id.signers[0].public_key, id.signers[0].private_key, seed);
    id.signers[0].has_private_key = 1;
    id.signer_count = 1;
    id.has_private_key = 1;
    velk_identity copy = id;
    velk_identity_store(velk_core_identities(core.get()), &id);
    velk_identity_store(velk_core_identities(other.get()), &copy);
  }
  uint8_t uid1[32], uid2[32];
  std::memset(uid1, 1, 32);
  std::memset(uid2, 2, 32);
  ASSERT_EQ(pool->connect_address(uid1, uid2, other->host_id, htonl(INADDR_LOOPBACK), port), 0);

  for (int turn = 0; turn < 400; ++turn) {
    velk_poll_set set;
    for (velk_core* c : {core.get(), other.get()}) {
      c->services.pool->collect(set);
      c->services.listener->collect(set);
    }
    ::poll(set.entries().data(), set.entries().size(), 10);
    for (velk_core* c : {core.get(), other.get()}) {
      c->services.pool->serve(set);
      c->services.listener->serve(set);
    }
    while (const velk_core_event* e = velk_event_pop()) {
      velk_core_event event = *e;
      velk_core* owner = server_pool->is_valid(event.connection) ? other.get() : core.get();
      velk_core_handle_event(owner, &event);
    }
    if (pool->at(0) && server_pool->at(0) && pool->at(0)->context_state == VELK_CTX_CONNECTED &&
        server_pool->at(0)->context_state == VELK_CTX_CONNECTED) {
      break;
    }
  }
  velk_connection* client = pool->at(0);
  velk_connection* server = server_pool->at(0);
  ASSERT_NE(client, nullptr);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(client->context_state, VELK_CTX_CONNECTED) << log.str();
  EXPECT_EQ(server->context_state, VELK_CTX_CONNECTED) << log.str();
  EXPECT_EQ(0, std::memcmp(client->rhid.data(), other->host_id, 32));
  EXPECT_EQ(0, std::memcmp(server->rhid.data(), core->host_id, 32));
  EXPECT_TRUE(client->outgoing);
  EXPECT_FALSE(server->outgoing);
  EXPECT_EQ(server->remote_address, htonl(INADDR_LOOPBACK));

  // Closing one end is seen by the other as end of stream.
  pool->close(client);
  for (int turn = 0; turn < 100 && server->context_state != VELK_CTX_FREE; ++turn) {
    velk_poll_set set;
    server_pool->collect(set);
    ::poll(set.entries().data(), set.entries().size(), 10);
    server_pool->serve(set);
  }
  EXPECT_EQ(server->context_state, VELK_CTX_FREE);
}

}  // namespace

namespace {

TEST(TransportAddress, ParsesUrlsAndEndpoints) {
  velk_test::log_capture log;
  struct row {
    const char* text;
    int rc;
    uint8_t ip[4];
    uint16_t port;  // 7 when the port output must stay unchanged
  };
  const row rows[] = {
      {"relay://1.2.3.4:40000", 0, {1, 2, 3, 4}, 40000},
      {"1.2.3.4:40000", 0, {1, 2, 3, 4}, 40000},
      {"velk://127.0.0.1:37009", 0, {127, 0, 0, 1}, 37009},
      {"relay://1.2.3.4:65535", 0, {1, 2, 3, 4}, 65535},
      {"0.0.0.0:1", 0, {0, 0, 0, 0}, 1},
      // A port that does not parse fails the whole address.
      {"1.2.3.4:0", 1, {}, 7},
      {"1.2.3.4:65536", 1, {}, 7},
      {"1.2.3.4:4000x", 1, {}, 7},
      {"1.2.3.4:", 1, {}, 7},
      {"1.2.3.4:-1", 1, {}, 7},
      // Octets above 255 are refused, not cut to their low bits.
      {"1.2.3.256:40000", 1, {}, 7},
      {"velk://257.0.0.1:1", 1, {}, 7},
      {"1.2.3.4x:1", 1, {}, 7},
      {"1..2.3.4:1", 1, {}, 7},
      {"1.2.3:40000", 1, {}, 7},
      {"1.2.3.4", 1, {}, 7},
      {"velk://1000.2000.3000.4000:1", 1, {}, 7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    uint8_t ip[4] = {};
    uint16_t port = 7;
    EXPECT_EQ(velk_parse_address(r.text, std::strlen(r.text), ip, &port), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(0, std::memcmp(ip, r.ip, 4));
    }
    EXPECT_EQ(port, r.port);
  }
  EXPECT_TRUE(log.contains("Parse error, IP part seems too short"));
  EXPECT_TRUE(log.contains("IP addr parse error"));
  EXPECT_TRUE(log.contains("Parse error, IP part seems too long"));
  EXPECT_TRUE(velk_is_relay_url("relay://1.2.3.4:1", 17));
  EXPECT_FALSE(velk_is_relay_url("velk://1.2.3.4:1", 16));
}

class Dialling : public Pool {
 protected:
  // A local identity `a` whose contact `b` has the given hosts.
  void contact_with_hosts(const std::vector<velk_host>& hosts) {
    velk_identity_db* ids = velk_core_identities(core.get());
    velk_identity local;
    std::memcpy(local.uid, a, 32);
    local.signers[0].has_private_key = 1;
    local.signer_count = 1;
    local.has_private_key = 1;
    local.contacts.push_back(velk_id32_from(b));
    velk_identity_store(ids, &local);
    velk_identity contact;
    std::memcpy(contact.uid, b, 32);
    velk_copy_text(contact.name, sizeof contact.name, "Bob");
    contact.hosts = hosts;
    velk_identity_store(ids, &contact);
  }
  static velk_host host(uint8_t id, std::initializer_list<const char*> transports) {
    velk_host h;
    std::memset(h.host_id, id, 32);
    for (const char* t : transports) velk_copy_text(h.transports[h.transport_count++], kVelkTransportSize, t);
    return h;
  }
};

TEST_F(Dialling, DirectTransportBeatsRelayAndUnknownHostsDialNothing) {
  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(0, true, false);
  std::string direct = "velk://127.0.0.1:" + std::to_string(core->listen_port);
  contact_with_hosts({host(7, {"relay://127.0.0.1:1", direct.c_str()}), host(8, {"velk://127.0.0.1:0"})});
  uint8_t nobody[32];
  std::memset(nobody, 0x55, 32);
  EXPECT_EQ(pool->connect(a, b, nobody), 0);
  EXPECT_EQ(pool->at(0), nullptr);

  uint8_t seven[32];
  std::memset(seven, 7, 32);
  EXPECT_EQ(pool->connect(a, b, seven), 1);
  velk_connection* c = pool->at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->remote_port, core->listen_port);
  EXPECT_EQ(c->rhid[0], 7);
  // Dialling again while that one is being made starts nothing new.
  EXPECT_EQ(pool->connect(a, b, nullptr), 2);
  EXPECT_EQ(pool->at(1), nullptr);  // host 8 has no usable port
  EXPECT_EQ(pool->connect(b, a, nullptr), 0);  // b is not local
}

}  // namespace

namespace {

TEST_F(Dialling, MaintenanceDialsContactHostsButNotItself) {
  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(0, true, false);
  std::string direct = "velk://127.0.0.1:" + std::to_string(core->listen_port);
  std::memset(core->host_id, 0x44, 32);
  contact_with_hosts({host(7, {direct.c_str()})});
  // Our own host entry in our own identity is not dialled.
  velk_host own = host(0x44, {direct.c_str()});
  velk_identity_update_host(velk_core_identities(core.get()), a, own);
  pool->maintain();
  velk_connection* c = pool->at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->rhid[0], 7);
  EXPECT_EQ(pool->at(1), nullptr);
  pool->maintain();  // already being made
  EXPECT_EQ(pool->at(1), nullptr);
}

// While an app holds a pin, the contacts no pin names are tried on the local
// network only, each of them, whatever their identity record holds.
TEST_F(Dialling, WithPinsEveryUnpinnedContactIsTriedOnTheLocalNetwork) {
  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(0, true, false);
  auto nearby = std::make_unique<velk_lan_discovery>(core.get(), pool, false);
  velk_lan_discovery* heard = nearby.get();
  core->services.discovery = std::move(nearby);
  contact_with_hosts({host(7, {"velk://127.0.0.1:1"})});
  velk_identity_db* ids = velk_core_identities(core.get());
  struct row {
    const char* what;
    uint8_t contact;
    bool record;
  };
  const row rows[] = {{"record with hosts", 2, true}, {"record without hosts", 3, true}, {"no record", 4, false}};
  for (const row& r : rows) {
    uint8_t uid[32] = {r.contact};
    if (r.contact != 2 && r.record) {
      velk_identity contact;
      std::memcpy(contact.uid, uid, 32);
      velk_identity_store(ids, &contact);
    }
    velk_identity_add_contact(ids, a, uid);
    velk_nearby_entry e;
    e.uid[0] = r.contact;
    e.host_id.fill(r.contact);
    e.address[0] = 127;
    e.address[3] = 1;
    e.port = core->listen_port;
    heard->add(e);
  }
  const uint8_t pinned[32] = {9};
  const uint8_t wsid[32] = {0x77};
  velk_app_perm* pinner = velk_app_perm_new(core.get(), wsid);
  ASSERT_NE(pinner, nullptr);
  pinner->admin = 1;  // a pin counts only where its app may reach
  ASSERT_EQ(velk_app_pin_peer(core.get(), wsid, a, pinned, pinned, 1, 0), 0);
  pool->maintain();
  velk_app_perms_reset();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    uint8_t uid[32] = {r.contact};
    uint8_t host[32];
    std::memset(host, r.contact, 32);
    velk_connection* c = pool->find(a, uid, host);
    ASSERT_EQ(c != nullptr, r.record);
    if (c != nullptr) {
      EXPECT_EQ(c->remote_port, core->listen_port);
    }
  }
  // The contact without a record was looked up on the local network and
  // could not be dialled.
  EXPECT_TRUE(log.contains("Cannot connect: identity not found"));
}

}  // namespace

namespace {

// A DHT that is always ready and records the presence lookups asked of it.
class recording_dht final : public velk_dht {
 public:
  struct lookup {
    uint8_t first;  // first byte of the uid
    bool limited;
    bool operator==(const lookup&) const = default;
  };
  int init(uint16_t) override { return 0; }
  int bootstrap(const char*, uint16_t) override { return 0; }
  bool running() const override { return true; }
  void periodic() override {}
  velk_dht_state state() const override { return velk_dht_state::ready; }
  int lookup_presence(const velk_id32& uid, bool limited) override {
    lookups.push_back({uid[0], limited});
    return 0;
  }
  std::vector<lookup> lookups;
};

class DhtDialling : public Dialling {
 protected:
  void SetUp() override {
    Dialling::SetUp();
    auto fake = std::make_unique<recording_dht>();
    dht = fake.get();
    core->services.dht = std::move(fake);
  }
  recording_dht* dht = nullptr;
};

// Which presence lookups a pin or the maintenance asks for, by what the
// contact's record holds: none without a usable address, one limited
// lookup for a contact dialled by uid, and one past the limiter for an
// "always" pin on a host the record does not list.
TEST_F(DhtDialling, ContactsWithoutAUsableAddressAreLookedUpInTheDht) {
  using lookups = std::vector<recording_dht::lookup>;
  constexpr uint8_t kAlways = 0, kEager = 1;
  uint8_t zero[32] = {};
  uint8_t nine[32];
  std::memset(nine, 9, 32);
  struct row {
    const char* what;
    std::vector<velk_host> hosts;
    const uint8_t* rhid;
    uint8_t policy;
    lookups expected;
  };
  const row rows[] = {
      {"always, any host, no host entries", {}, zero, kAlways, {{2, true}}},
      {"eager, any host, no host entries", {}, zero, kEager, {}},
      {"always, a host id without entry", {host(7, {"relay://127.0.0.1:1"})}, nine, kAlways, {{2, false}}},
      {"eager, a host id without entry", {host(7, {"relay://127.0.0.1:1"})}, nine, kEager, {}},
      {"always, the host's only transport unusable", {host(9, {"velk://127.0.0.1:0"})}, nine, kAlways, {{2, true}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    contact_with_hosts(r.hosts);
    dht->lookups.clear();
    pool->connect_pin(a, b, r.rhid, r.policy);
    EXPECT_EQ(dht->lookups, r.expected);
    EXPECT_EQ(pool->at(0), nullptr);
  }

  // The maintenance pass without pins: a contact with no host entries is
  // looked up (limited); once a link to it exists, it is not.
  contact_with_hosts({});
  dht->lookups.clear();
  pool->maintain();
  EXPECT_EQ(dht->lookups, (lookups{{2, true}}));
  pool->init_connection(a, b);
  dht->lookups.clear();
  pool->maintain();
  EXPECT_TRUE(dht->lookups.empty());
}


// A host whose listed addresses no longer answer (a laptop that moved): each
// address that failed waits while the next is dialled, and once every one
// has failed the contact is looked up in the DHT as one that lists none,
// from the next sweep; then the list is tried from its start again, the
// host's line written once, then counted. A failed dial at an address heard
// on the local network is not one of them.
TEST_F(DhtDialling, HostWhoseListedAddressesAllFailIsLookedUp) {
  using lookups = std::vector<recording_dht::lookup>;
  manual_monotonic_clock clock;
  const uint16_t direct_port = closed_loopback_port(), relay_port = closed_loopback_port();
  const std::string direct = "velk://127.0.0.1:" + std::to_string(direct_port);
  const std::string relay = "relay://127.0.0.1:" + std::to_string(relay_port);
  contact_with_hosts({host(7, {direct.c_str(), relay.c_str()})});
  uint8_t seven[32];
  std::memset(seven, 7, 32);
  // Dials host 7 and lets the attempt fail: refused, or given up at the
  // setup time-out when connect() failed at once.
  auto dial_and_fail = [&](uint16_t expected_port, bool expected_relay) {
    ASSERT_EQ(pool->connect(a, b, seven), 1);
    velk_connection* c = pool->find(a, b, seven);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->remote_port, expected_port);
    EXPECT_EQ(c->via_relay, expected_relay);
    for (int i = 0; i < 100 && c->context_state != VELK_CTX_FREE; ++i) {
      velk_poll_set set;
      pool->collect(set);
      ::poll(set.entries().data(), set.entries().size(), 10);
      pool->serve(set);
    }
    if (c->context_state != VELK_CTX_FREE) pool->check(c->last_input + kVelkSetupTimeout + 1);
    ASSERT_EQ(c->context_state, VELK_CTX_FREE);
  };
  dht->lookups.clear();
  dial_and_fail(direct_port, false);
  pool->check(velk_core_time(core.get()));
  EXPECT_TRUE(dht->lookups.empty()) << "the relay address is still to be tried";
  dial_and_fail(relay_port, true);
  const std::string unreachable = "No listed address of host 0707.. of 'Bob' (uid 0200..) answers: a DHT lookup is due";
  EXPECT_TRUE(log.contains(unreachable + "\n")) << log.str();
  pool->check(velk_core_time(core.get()));
  EXPECT_EQ(dht->lookups, (lookups{{2, true}}));

  // The host stays unreachable: the line is not written again, and the
  // first time its addresses all fail ten minutes on, the times are counted.
  for (int round = 0; round < 3; ++round) {
    if (round == 2) clock.advance_ms(kVelkRepeatIntervalMs);
    dial_and_fail(direct_port, false);
    dial_and_fail(relay_port, true);
  }
  EXPECT_EQ(log.count(unreachable), 2u) << log.str();
  EXPECT_TRUE(log.contains(unreachable + " — repeated 3 more times in 600 s\n")) << log.str();
  pool->check(velk_core_time(core.get()));  // the lookups those rounds made due
  dial_and_fail(direct_port, false);

  // Heard on the local network at an address that does not answer either.
  auto nearby = std::make_unique<velk_lan_discovery>(core.get(), pool, false);
  velk_nearby_entry heard;
  heard.kind = velk_nearby::kKindLocal;
  heard.uid[0] = 2;
  heard.host_id.fill(7);
  heard.address[0] = 127;
  heard.address[3] = 1;
  heard.port = closed_loopback_port();
  nearby->add(heard);
  core->services.discovery = std::move(nearby);
  dht->lookups.clear();
  for (int i = 0; i < 3; ++i) dial_and_fail(heard.port, false);
  pool->check(velk_core_time(core.get()));
  EXPECT_TRUE(dht->lookups.empty());
}

}  // namespace
