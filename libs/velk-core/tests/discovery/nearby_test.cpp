#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/request_store.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "test_support.h"
#include "velk/core/cbor.h"
#include "velk/core/ed25519.h"
#include "velk/core/config.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/timers.h"

namespace velk_test {
namespace {

using bytes = std::vector<uint8_t>;

velk_nearby_announcement announcement(uint8_t who, const std::string& transport = "velk://10.1.2.3:37009") {
  velk_nearby_announcement a;
  a.uid.fill(who);
  a.signer_id.fill(static_cast<uint8_t>(who + 1));
  a.host_id.fill(static_cast<uint8_t>(who + 2));
  a.pubkey.fill(static_cast<uint8_t>(who + 3));
  a.name = "peer " + std::to_string(who);
  a.transport = transport;
  return a;
}

bytes datagram(const velk_nearby_announcement& a) {
  uint8_t out[velk_nearby::kMaxDatagram];
  size_t n = velk_nearby_encode(a, out, sizeof out);
  EXPECT_GT(n, 0u);
  return bytes(out, out + n);
}

// "V." and a map written key by key, for datagrams the announcer never makes.
class map_datagram {
 public:
  map_datagram() { velk_cbor_writer_init(&w_, buffer_, sizeof buffer_); }
  map_datagram& id(const char* key, size_t length = 32, uint8_t fill = 7) {
    bytes b(length, fill);
    velk_cbor_append_bytes(&w_, key, b.data(), b.size());
    return *this;
  }
  map_datagram& text(const char* key, const std::string& value) {
    velk_cbor_append_string(&w_, key, value.c_str());
    return *this;
  }
  map_datagram& transport(const std::string& value) {
    velk_cbor_open_array(&w_, "transports");
    velk_cbor_append_text_item(&w_, value.c_str());
    velk_cbor_close_array(&w_);
    return *this;
  }
  map_datagram& product(const std::string& value) {
    velk_cbor_open_map(&w_, "meta");
    velk_cbor_append_string(&w_, "product", value.c_str());
    velk_cbor_close_map(&w_);
    return *this;
  }
  bytes done() {
    size_t n = velk_cbor_writer_finish(&w_);
    bytes out{'V', '.'};
    out.insert(out.end(), buffer_, buffer_ + n);
    return out;
  }
  // A complete announcement apart from what the caller leaves out.
  static map_datagram usual() {
    map_datagram d;
    d.text("name", "usual").id("signerId").id("whid").id("pubkey");
    return d;
  }

 private:
  uint8_t buffer_[2048];
  velk_cbor_writer w_;
};

TEST(NearbyDatagram, RoundTripStaysWithinTheAnnouncersLimit) {
  velk_nearby_announcement a = announcement(1);
  a.name = std::string(47, 'n');
  a.transport = "velk://255.255.255.255:65535";
  a.claim = true;
  bytes d = datagram(a);
  EXPECT_LE(d.size(), velk_nearby::kMaxDatagram);
  velk_nearby_announcement b;
  ASSERT_TRUE(velk_nearby_parse(d.data(), d.size(), &b));
  EXPECT_EQ(b.uid, a.uid);
  EXPECT_EQ(b.signer_id, a.signer_id);
  EXPECT_EQ(b.host_id, a.host_id);
  EXPECT_EQ(b.pubkey, a.pubkey);
  EXPECT_EQ(b.name, a.name);
  EXPECT_EQ(b.transport, a.transport);
  EXPECT_TRUE(b.claim);
  EXPECT_FALSE(b.product.has_value());
}

// Every field is read within its bounds; a datagram that breaks one is
// dropped, and nothing is read past the bytes received.
TEST(NearbyDatagram, MalformedAnnouncementsAreDropped) {
  log_capture log;
  bytes complete = map_datagram::usual().transport("velk://1.2.3.4:5").done();
  bytes cut(complete.begin(), complete.end() - 1);  // the map's end is missing
  struct row {
    const char* what;
    bytes d;
    const char* logged;  // null: dropped without a word
  };
  const row rows[] = {
      {"two bytes", {'V', '.'}, nullptr},
      {"wrong magic", {'V', ',', 0xBF, 0xFF}, nullptr},
      {"not V", {'W', '.', 0xBF, 0xFF}, nullptr},
      {"unterminated map", cut, "not a complete map"},
      {"not a map", {'V', '.', 0x9F, 0xFF}, "not a complete map"},
      {"no signer", map_datagram().text("name", "x").id("whid").id("pubkey").transport("velk://1.2.3.4:5").done(),
       "(no signerId or wuid)"},
      {"signer of 33 bytes",
       map_datagram().text("name", "x").id("signerId", 33).id("whid").id("pubkey").transport("velk://1.2.3.4:5").done(),
       "(no signerId or wuid)"},
      {"no whid", map_datagram().text("name", "x").id("signerId").id("pubkey").transport("velk://1.2.3.4:5").done(),
       "(no whid)"},
      {"no pubkey", map_datagram().text("name", "x").id("signerId").id("whid").transport("velk://1.2.3.4:5").done(),
       "(no pubkey)"},
      {"name of 48 bytes",
       map_datagram().text("name", std::string(48, 'x')).id("signerId").id("whid").id("pubkey").transport("velk://1.2.3.4:5").done(),
       "(no name)"},
      {"transport of 64 bytes", map_datagram::usual().transport("velk://1.2.3.4:5" + std::string(48, '0')).done(),
       "transport text too long"},
      {"product of 256 bytes", map_datagram::usual().product(std::string(256, 'p')).transport("velk://1.2.3.4:5").done(),
       "product text too long"},
      {"no transport", map_datagram::usual().done(), "No transport in nearby discovery message"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    velk_nearby_announcement a;
    EXPECT_FALSE(velk_nearby_parse(r.d.data(), r.d.size(), &a));
    if (r.logged != nullptr) {
      EXPECT_TRUE(log.contains(r.logged)) << log.str();
    } else {
      EXPECT_EQ(log.str(), "");
    }
  }
  // wuid stands in for signerId, and the signer id for a missing uid.
  bytes wuid = map_datagram().text("name", "w").id("wuid", 32, 9).id("whid").id("pubkey").product("tv").transport("relay://1.2.3.4:5").done();
  velk_nearby_announcement a;
  ASSERT_TRUE(velk_nearby_parse(wuid.data(), wuid.size(), &a));
  EXPECT_EQ(a.uid[0], 9);
  EXPECT_EQ(a.signer_id[0], 9);
  EXPECT_EQ(a.product, "tv");
}

// A uid that is not a 32-byte byte string counts as absent: the announcement
// is kept under the signer id.
TEST(NearbyDatagram, UnusableUidGivesWayToTheSignerId) {
  const std::pair<const char*, bytes> rows[] = {
      {"uid of 31 bytes", map_datagram::usual().id("uid", 31, 4).transport("velk://1.2.3.4:5").done()},
      {"uid of 33 bytes", map_datagram::usual().id("uid", 33, 4).transport("velk://1.2.3.4:5").done()},
      {"uid as text", map_datagram::usual().text("uid", std::string(32, 'u')).transport("velk://1.2.3.4:5").done()},
  };
  for (const auto& [what, d] : rows) {
    SCOPED_TRACE(what);
    velk_nearby_announcement a;
    ASSERT_TRUE(velk_nearby_parse(d.data(), d.size(), &a));
    EXPECT_EQ(a.uid, a.signer_id);
    EXPECT_EQ(a.uid[0], 7);
  }
}

class NearbyTable : public ::testing::Test {
 protected:
  void SetUp() override {
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
    velk_nearby_init(core.get(), false);
    nearby = static_cast<velk_lan_discovery*>(core->services.discovery.get());
    velk_core_host_id(core.get(), host_id);
  }
  void hear(const velk_nearby_announcement& a, uint32_t from = htonl(0x0A000009)) {
    bytes d = datagram(a);
    nearby->receive(from, 9090, d.data(), d.size());
  }
  int used() const {
    int n = 0;
    for (const auto& e : nearby->table()) n += e.in_use;
    return n;
  }
  // A local identity with `uid[0] = first`, holding the contacts given.
  void add_local(uint8_t first, std::vector<velk_id32> contacts = {}) {
    velk_identity local;
    local.uid[0] = first;
    local.signers[0].has_private_key = 1;
    local.signer_count = 1;
    local.has_private_key = 1;
    local.contacts = std::move(contacts);
    velk_identity_store(velk_core_identities(core.get()), &local);
  }
  // The identity `peer` announces, with a signer of the seed: its signer id
  // is set in `peer`.
  void add_known(velk_nearby_announcement& peer, uint8_t seed_byte) {
    uint8_t seed[32] = {seed_byte};
    velk_identity known;
    std::memcpy(known.uid, peer.uid.data(), 32);
    ed25519_create_keypair(known.signers[0].public_key, known.signers[0].private_key, seed);
    std::memset(known.signers[0].private_key, 0, 64);
    known.signer_count = 1;
    velk_signer_id(known.signers[0].public_key, peer.signer_id.data());
    velk_identity_store(velk_core_identities(core.get()), &known);
  }
  // Links in the pool to 127.0.0.`last`:`port`.
  std::vector<velk_connection*> links_to(uint8_t last, uint16_t port) {
    std::vector<velk_connection*> out;
    for (int i = 0; i < kVelkPoolSize; ++i) {
      velk_connection* c = pool->at(i);
      if (c != nullptr && c->remote_address == htonl(0x7F000000u | last) && c->remote_port == port) out.push_back(c);
    }
    return out;
  }

  log_capture log;
  temp_dir dir;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
  velk_lan_discovery* nearby = nullptr;
  uint8_t host_id[32] = {};
};

// A host whose only address is loopback (a network namespace of its own,
// as in a bare network): every identity is announced every 5 s, and each
// time there is no address to announce. That is said once, then counted.
// Runs in a child process in a fresh network namespace.
TEST_F(NearbyTable, AHostWithoutAnAddressSaysSoOnceThenCounts) {
  add_local(1);
  add_local(2);
  log.clear();
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    manual_monotonic_clock clock;
    for (int turn = 0; turn < 10; ++turn) {
      nearby->announce_all();
      clock.advance_ms(5'000);
    }
    clock.advance_ms(kVelkRepeatIntervalMs);
    const uint8_t first[32] = {1};
    nearby->announce(first);
    const std::string& said = log.str();
    _exit(write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot make a network namespace (needs root)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string line =
      "Could not get Host IP addr (no IPv4 address besides loopback): nothing is announced to nearby devices";
  EXPECT_EQ(said, line + "\n" + line + " — repeated 20 more times in 650 s\n");
}

TEST_F(NearbyTable, StoresRefreshesMovesAndExpiresOnTheCoreClock) {
  hear(announcement(1));
  const velk_nearby_entry* e = nearby->find(announcement(1).uid.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, velk_nearby::kKindLocal);
  EXPECT_EQ(bytes(e->address, e->address + 4), (bytes{10, 1, 2, 3}));
  EXPECT_EQ(e->port, 37009);
  EXPECT_STREQ(e->name, "peer 1");

  // The same uid and host from a new address: the entry follows it.
  velk_core_tick(core.get());
  hear(announcement(1, "velk://10.1.2.99:4000"));
  EXPECT_EQ(used(), 1);
  EXPECT_EQ(bytes(e->address, e->address + 4), (bytes{10, 1, 2, 99}));
  EXPECT_EQ(e->port, 4000);
  EXPECT_EQ(e->last_seen, 1u);

  // A relay transport keeps the sender's address with port 0.
  hear(announcement(2, "relay://1.2.3.4:40000"), htonl(0x0A000007));
  const velk_nearby_entry* relayed = nearby->find(announcement(2).uid.data());
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(bytes(relayed->address, relayed->address + 4), (bytes{10, 0, 0, 7}));
  EXPECT_EQ(relayed->port, 0);

  // Refreshed within 30 s it stays; 31 s after its last datagram the next
  // datagram from anyone sweeps it away.
  for (int i = 0; i < 30; ++i) velk_core_tick(core.get());
  hear(announcement(1, "velk://10.1.2.99:4000"));  // second 31: entry 2 is 30 s old
  EXPECT_EQ(used(), 2);
  velk_core_tick(core.get());
  hear(announcement(3));
  EXPECT_EQ(nearby->find(announcement(2).uid.data()), nullptr);
  EXPECT_NE(nearby->find(announcement(1).uid.data()), nullptr);
  EXPECT_EQ(used(), 2);
}

TEST_F(NearbyTable, BadTransportsAndAFullTable) {
  hear(announcement(1, "velk://10.1.2.3"));
  EXPECT_TRUE(log.contains("advertises unusable transport 'velk://10.1.2.3'"));
  hear(announcement(1, "velk://10.1.2.3:0"));
  EXPECT_TRUE(log.contains("advertises transport 'velk://10.1.2.3:0' with unparseable port"));
  hear(announcement(1, "velk://10.1.2.300:1"));
  EXPECT_EQ(used(), 0);

  for (int i = 0; i < 64; ++i) hear(announcement(static_cast<uint8_t>(10 + i * 3)));
  EXPECT_EQ(used(), 64);
  hear(announcement(250));
  EXPECT_EQ(nearby->find(announcement(250).uid.data()), nullptr);
  nearby->clear();
  EXPECT_EQ(used(), 0);
}

// A contact heard on the network is dialled at once over TCP; our own
// broadcasts and strangers are not.
TEST_F(NearbyTable, ContactHeardIsDialledAtOnce) {
  velk_identity_db* ids = velk_core_identities(core.get());
  velk_nearby_announcement peer = announcement(0x40);
  uint8_t seed[32] = {5};
  velk_identity contact;
  std::memcpy(contact.uid, peer.uid.data(), 32);
  ed25519_create_keypair(contact.signers[0].public_key, contact.signers[0].private_key, seed);
  contact.signer_count = 1;
  velk_signer_id(contact.signers[0].public_key, peer.signer_id.data());
  velk_identity_store(ids, &contact);
  std::memset(contact.signers[0].private_key, 0, 64);

  velk_identity local;
  local.uid[0] = 0xAA;
  local.signers[0].has_private_key = 1;
  local.signer_count = 1;
  local.has_private_key = 1;
  velk_identity_store(ids, &local);

  hear(announcement(0x50));  // a stranger
  EXPECT_EQ(pool->at(0), nullptr);
  hear(peer);  // known, but not yet a contact of ours
  EXPECT_EQ(pool->at(0), nullptr);

  velk_identity_add_contact(ids, local.uid, peer.uid.data());
  peer.transport = "velk://127.0.0.1:9";
  hear(peer);
  velk_connection* c = pool->at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ruid, peer.uid);
  EXPECT_EQ(c->rhid, peer.host_id);
  EXPECT_EQ(c->rsid, peer.signer_id);
  EXPECT_EQ(c->remote_port, 9);
  EXPECT_FALSE(c->via_relay);
  hear(peer);  // being made: nothing more
  EXPECT_EQ(pool->at(1), nullptr);

  // Our own broadcast is stored but never dialled.
  velk_nearby_announcement self = peer;
  std::memcpy(self.host_id.data(), host_id, 32);
  hear(self);
  EXPECT_NE(nearby->find_host(self.uid.data(), host_id), nullptr);
  EXPECT_EQ(pool->at(1), nullptr);
}

// A stranger repeats a contact's announcement (its uid, host id and signer
// id) naming its own address, every second and right after each of the
// contact's own datagrams. The contact is still dialled at its own address;
// once that passed the handshake the stranger's announcements never displace
// it; and the stranger's address, once failed, is not dialled again within
// its time-out.
TEST_F(NearbyTable, AStrangerRepeatingAContactsAnnouncementNeverKeepsItUndialled) {
  velk_nearby_announcement contact = announcement(0x40, "velk://127.0.0.77:9");
  add_known(contact, 5);
  add_local(0xAA, {velk_id32_from(contact.uid.data())});
  velk_nearby_announcement forged = contact;
  forged.transport = "velk://127.0.0.66:9";
  const uint32_t contact_at = htonl(0x7F00004D), stranger_at = htonl(0x7F000042);

  hear(forged, stranger_at);
  hear(contact, contact_at);
  hear(forged, stranger_at);
  ASSERT_EQ(links_to(77, 9).size(), 1u) << "the contact's own address is dialled";
  ASSERT_EQ(links_to(66, 9).size(), 1u);

  // The contact's link passes the handshake: its address stays the one to dial.
  pool->mark_connected(links_to(77, 9)[0]);
  hear(contact, contact_at);
  hear(forged, stranger_at);
  const velk_nearby_entry* e = nearby->find_host(contact.uid.data(), contact.host_id.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(bytes(e->address, e->address + 4), (bytes{127, 0, 0, 77}));

  // The stranger's link fails; for its time-out its address is not dialled again.
  pool->close(links_to(66, 9)[0]);
  hear(forged, stranger_at);
  ASSERT_TRUE(links_to(66, 9).empty());
  for (uint32_t s = 1; s < velk_nearby::kFailedAddressWait; ++s) {
    velk_core_tick(core.get());
    if (s % 5 == 0) hear(contact, contact_at);
    hear(forged, stranger_at);
    ASSERT_TRUE(links_to(66, 9).empty()) << s;
  }
  // Past it, with no direct link to the host, it is tried again.
  ASSERT_EQ(links_to(77, 9).size(), 1u);
  pool->close(links_to(77, 9)[0]);
  velk_core_tick(core.get());
  hear(forged, stranger_at);
  EXPECT_EQ(links_to(66, 9).size(), 1u) << "tried again after its time-out";
}

// Strangers name four addresses for a contact's device where a dial hangs
// (nothing here serves the pool, so every dial stays under way): named from
// another address, the contact's own announcement is dialled at once; each
// announced from the address it names, as the host's own would be, within
// the time a dial may take and one announcement interval.
TEST_F(NearbyTable, HangingAnnouncedAddressesNeverKeepTheContactsOwnUndialled) {
  const struct {
    const char* what;
    bool from_named;  // each forged datagram comes from the address it names
    uint32_t within;  // seconds
  } cases[] = {{"named by one stranger", false, 0},
               {"each announced from its own address", true, velk_nearby::kDialWait + velk_nearby::kAnnounceInterval}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nearby->clear();
    for (int i = 0; i < kVelkPoolSize; ++i) {
      if (pool->at(i) != nullptr) pool->close(pool->at(i));
    }
    velk_nearby_announcement contact = announcement(0x40, "velk://127.0.0.77:9");
    add_known(contact, 5);
    add_local(0xAA, {velk_id32_from(contact.uid.data())});
    const uint32_t contact_at = htonl(0x7F00004D);
    for (uint8_t i = 0; i < 4; ++i) {
      velk_nearby_announcement forged = contact;
      forged.transport = "velk://127.0.0." + std::to_string(60 + i) + ":9";
      hear(forged, htonl(c.from_named ? 0x7F000000u | (60 + i) : 0x7F000042u));
      ASSERT_EQ(links_to(static_cast<uint8_t>(60 + i), 9).size(), 1u);
    }
    uint32_t waited = 0;
    for (; waited <= 60; ++waited) {
      if (waited % velk_nearby::kAnnounceInterval == 0) hear(contact, contact_at);
      if (!links_to(77, 9).empty()) break;
      velk_core_tick(core.get());
      nearby->settle_all_dials();
    }
    EXPECT_LE(waited, c.within);
    EXPECT_EQ(links_to(77, 9).size(), 1u);
  }
}

// While only a stranger repeats a contact's announcement (the contact is
// away) and its address failed, dialling the contact goes to the addresses
// its host lists, not to the stranger's again.
TEST_F(NearbyTable, AFailedAnnouncedAddressGivesWayToTheListedOnes) {
  velk_nearby_announcement forged = announcement(0x40, "velk://127.0.0.66:9");
  add_known(forged, 5);
  add_local(0xAA, {velk_id32_from(forged.uid.data())});
  velk_host listed;
  std::memcpy(listed.host_id, forged.host_id.data(), 32);
  velk_copy_text(listed.transports[listed.transport_count++], kVelkTransportSize, "relay://127.0.0.5:7");
  velk_identity_update_host(velk_core_identities(core.get()), forged.uid.data(), listed);
  const uint32_t stranger_at = htonl(0x7F000042);
  hear(forged, stranger_at);
  ASSERT_EQ(links_to(66, 9).size(), 1u);
  pool->close(links_to(66, 9)[0]);
  hear(forged, stranger_at);
  EXPECT_EQ(nearby->find_host(forged.uid.data(), forged.host_id.data())->port, 0);
  uint8_t local[32] = {0xAA};
  pool->connect(local, forged.uid.data(), nullptr);
  EXPECT_TRUE(links_to(66, 9).empty());
  EXPECT_EQ(links_to(5, 7).size(), 1u) << "the relay the host lists";
}

// A request the owner picks from Nearby goes to the host's announced address
// even once a dial to it failed: that failure may have been a refusal that
// no longer holds (this device was removed, deleted the identity and now
// joins it again). An entry announced with no direct address has none.
TEST_F(NearbyTable, ARequestPickedFromNearbyGoesWhereTheHostAnnouncedItselfAfterAFailedDial) {
  velk_nearby_announcement own = announcement(0x41, "velk://127.0.0.67:9");
  add_known(own, 6);
  add_local(0xAB, {velk_id32_from(own.uid.data())});
  const uint32_t from_itself = htonl(0x7F000043);
  hear(own, from_itself);
  ASSERT_EQ(links_to(67, 9).size(), 1u);
  pool->close(links_to(67, 9)[0]);
  hear(own, from_itself);
  const velk_nearby_entry* entry = nearby->find_host(own.uid.data(), own.host_id.data());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->port, 0) << "background dialling gives the failed address a rest";
  const velk_nearby_address* at = velk_nearby_address_to_ask(*entry);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->port, 9);
  EXPECT_EQ(at->ip, (std::array<uint8_t, 4>{127, 0, 0, 67}));

  velk_nearby_announcement relayed = announcement(0x42, "relay://127.0.0.5:7");
  hear(relayed);
  const velk_nearby_entry* without = nearby->find_host(relayed.uid.data(), relayed.host_id.data());
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(velk_nearby_address_to_ask(*without), nullptr);
}

// Sixty-four strangers fill the table: a contact whose signer is not yet
// known, and another host of our own identity, still find room, in the
// place of strangers; another stranger does not.
TEST_F(NearbyTable, ContactsAndOwnDevicesFindRoomInATableFullOfStrangers) {
  velk_nearby_announcement contact = announcement(0x41, "velk://127.0.0.1:9");
  add_local(0xAA, {velk_id32_from(contact.uid.data())});
  velk_identity known;
  std::memcpy(known.uid, contact.uid.data(), 32);
  known.signer_count = 1;  // a signer other than the announcing one
  velk_identity_store(velk_core_identities(core.get()), &known);
  for (int i = 0; i < 64; ++i) hear(announcement(static_cast<uint8_t>(100 + i)));
  ASSERT_EQ(used(), 64);

  hear(contact);
  EXPECT_NE(nearby->find(contact.uid.data()), nullptr);
  velk_nearby_announcement own = announcement(0x33);
  own.uid.fill(0);
  own.uid[0] = 0xAA;
  hear(own);
  EXPECT_NE(nearby->find_host(own.uid.data(), own.host_id.data()), nullptr);
  hear(announcement(250));
  EXPECT_EQ(nearby->find(announcement(250).uid.data()), nullptr);
  EXPECT_EQ(used(), 64);

  pool->maintain();  // the contact is dialled where it was heard
  EXPECT_EQ(links_to(1, 9).size(), 1u);
}

// Strangers repeat a contact's uid, and one of our own, each with 64
// made-up host ids: the devices our identity store lists for them keep
// their entries, whatever host ids the strangers claim.
TEST_F(NearbyTable, MadeUpHostIdsNeverPushAKnownDeviceOut) {
  velk_nearby_announcement contact = announcement(0x41, "velk://127.0.0.1:9");
  add_known(contact, 5);
  add_local(0xAA, {velk_id32_from(contact.uid.data())});
  velk_nearby_announcement own = announcement(0x33, "velk://127.0.0.2:9");
  own.uid.fill(0);
  own.uid[0] = 0xAA;
  for (const velk_nearby_announcement* device : {&contact, &own}) {
    velk_host listed;
    std::memcpy(listed.host_id, device->host_id.data(), 32);
    velk_identity_update_host(velk_core_identities(core.get()), device->uid.data(), listed);
  }
  hear(contact, htonl(0x7F000001));
  hear(own, htonl(0x7F000002));
  velk_core_tick(core.get());  // the devices' entries are the oldest
  for (const velk_nearby_announcement* device : {&contact, &own}) {
    for (int i = 0; i < 64; ++i) {
      velk_nearby_announcement forged = *device;
      forged.host_id.fill(static_cast<uint8_t>(0x80 + i));
      forged.transport = "velk://127.0.0.66:9";
      hear(forged, htonl(0x7F000042));
    }
  }
  EXPECT_EQ(used(), 64);
  EXPECT_NE(nearby->find_host(contact.uid.data(), contact.host_id.data()), nullptr);
  EXPECT_NE(nearby->find_host(own.uid.data(), own.host_id.data()), nullptr);
}

}  // namespace
}  // namespace velk_test

namespace velk_test {
namespace {

bytes request_meta(const bytes& data) {
  uint8_t buffer[2048];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bytes(&w, "data", data.data(), data.size());
  return bytes(buffer, buffer + velk_cbor_writer_finish(&w));
}

bytes requester_data(const char* transport) {
  uint8_t buffer[512];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "name", "Req");
  bytes id(32, 0x61);
  velk_cbor_append_bytes(&w, "uid", id.data(), 32);
  id.assign(32, 0x62);
  velk_cbor_append_bytes(&w, "pubkey", id.data(), 32);
  id.assign(32, 0x63);
  velk_cbor_append_bytes(&w, "hid", id.data(), 32);
  id.assign(32, 0x64);
  velk_cbor_append_bytes(&w, "sid", id.data(), 32);
  velk_cbor_open_array(&w, "transports");
  velk_cbor_append_text_item(&w, transport);
  velk_cbor_close_array(&w);
  return bytes(buffer, buffer + velk_cbor_writer_finish(&w));
}

// The entry names the request's requester, whatever its meta names (the
// meta here names uid 0x61.., key 0x62.., host 0x63..), and is kept as long
// as an announcement is; an announcement of that host takes its place and
// is not replaced by it.
TEST_F(NearbyTable, AnAcceptedRequestAddsAnEntryForItsRequesterThatExpires) {
  velk_request request;
  std::memset(request.ruid, 0x71, 32);
  std::memset(request.remote_public_key, 0x72, 32);
  request.remote_host.fill(0x73);
  request.meta = request_meta(requester_data("velk://10.4.4.4:5000"));
  ASSERT_TRUE(velk_nearby_add_from_request(core.get(), request));
  const velk_nearby_entry* e = nearby->find(request.ruid);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, velk_nearby::kKindContactRequest);
  EXPECT_STREQ(e->name, "Req");
  EXPECT_EQ(e->pubkey[0], 0x72);
  EXPECT_EQ(e->host_id[0], 0x73);
  EXPECT_EQ(e->rsid[0], 0x64);
  EXPECT_EQ(e->port, 5000);
  EXPECT_EQ(e->meta, request.meta);
  const uint8_t named[32] = {0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61,
                             0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61, 0x61};
  EXPECT_EQ(nearby->find(named), nullptr);
  ASSERT_TRUE(velk_nearby_add_from_request(core.get(), request));
  EXPECT_EQ(used(), 1) << "a second accept of the requester adds a second entry";
  for (uint32_t i = 0; i <= velk_nearby::kExpirySeconds; ++i) velk_core_tick(core.get());
  EXPECT_EQ(nearby->find(request.ruid), nullptr);
  nearby->drop_stale_request_entries();
  EXPECT_EQ(used(), 0);

  // The host's own announcement stands before the request's entry.
  velk_nearby_announcement heard = announcement(0x71);
  heard.host_id.fill(0x73);
  ASSERT_TRUE(velk_nearby_add_from_request(core.get(), request));
  hear(heard);
  ASSERT_NE(nearby->find(request.ruid), nullptr);
  EXPECT_EQ(nearby->find(request.ruid)->kind, velk_nearby::kKindLocal);
  EXPECT_EQ(nearby->find(request.ruid)->port, 37009);
  EXPECT_TRUE(velk_nearby_add_from_request(core.get(), request));
  EXPECT_EQ(nearby->find_host(request.ruid, heard.host_id.data())->kind, velk_nearby::kKindLocal);
  EXPECT_EQ(used(), 1);

  // Meta without that form, or a request whose host is not known, adds nothing.
  nearby->clear();
  const bytes bad[] = {request_meta({}), request_meta(bytes(1025, 0xA0)), request_meta({0xBF, 0xFF}), bytes{0x01}};
  for (const bytes& m : bad) {
    velk_request r = request;
    r.meta = m;
    EXPECT_FALSE(velk_nearby_add_from_request(core.get(), r));
  }
  velk_request unknown_host = request;
  unknown_host.remote_host.fill(0);
  EXPECT_FALSE(velk_nearby_add_from_request(core.get(), unknown_host));
  EXPECT_EQ(used(), 0);
}

// Dialling a contact's host tries the address heard on the local network
// first, and a contact without host entries is dialled there by the
// maintenance pass.
TEST_F(NearbyTable, HeardAddressIsDialledFirst) {
  velk_identity_db* ids = velk_core_identities(core.get());
  velk_identity local;
  local.uid[0] = 0xAA;
  local.signers[0].has_private_key = 1;
  local.signer_count = 1;
  local.has_private_key = 1;
  velk_nearby_announcement peer = announcement(0x40, "velk://127.0.0.1:9");
  local.contacts.push_back(velk_id32_from(peer.uid.data()));
  velk_identity_store(ids, &local);
  velk_identity contact;
  std::memcpy(contact.uid, peer.uid.data(), 32);
  contact.signer_count = 1;
  velk_identity_store(ids, &contact);
  hear(peer);
  EXPECT_EQ(pool->at(0), nullptr);  // not dialled at once: the signer is unknown

  pool->maintain();
  velk_connection* c = pool->at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->remote_port, 9);
  EXPECT_EQ(c->rhid, peer.host_id);
  pool->close(c);

  velk_host relayed;
  std::memcpy(relayed.host_id, peer.host_id.data(), 32);
  velk_copy_text(relayed.transports[relayed.transport_count++], kVelkTransportSize, "relay://127.0.0.1:7");
  velk_identity_update_host(ids, peer.uid.data(), relayed);
  pool->connect(local.uid, peer.uid.data(), nullptr);
  c = pool->at(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->remote_port, 9);
  EXPECT_FALSE(c->via_relay);
}

}  // namespace
}  // namespace velk_test
