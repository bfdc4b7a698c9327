// Presence on the core's DHT, driven on the clock hook: publishing when
// ready and every 900 s after, republishing when marked dirty, the lookup
// limiter, found records checked against the contact's signers and taken
// only when newer than the last one taken, and a record found at once while
// a contact's hosts are being dialled.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <functional>

#include "../fake_pool.h"
#include "dht_loopback.h"
#include "velk/core/clock.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/dht/core_dht.h"
#include "velk/core/dht/presence.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"

namespace {

int64_t g_presence_now = 1'000'000;

struct keypair {
  uint8_t pub[32], priv[64];
  explicit keypair(uint8_t seed_byte) {
    uint8_t seed[32];
    std::memset(seed, seed_byte, 32);
    ed25519_create_keypair(pub, priv, seed);
  }
};

velk_id32 uid_of(uint8_t b) {
  velk_id32 id;
  id.fill(b);
  return id;
}

struct presence_fixture : ::testing::Test {
  velk_core core;
  std::filesystem::path dir;
  std::unique_ptr<dht_test::network> net = std::make_unique<dht_test::network>();
  velk_dht* dht = nullptr;  // the core's, in its services
  velk_identity_db* db = nullptr;

  void SetUp() override {
    velk_platform_install_defaults();
    g_presence_now = 1'000'000;
    velk_clock_set({[] { return g_presence_now; }, nullptr});
    core.services.pool = std::make_unique<velk_test::fake_pool>();
    dir = std::filesystem::temp_directory_path() /
          ("velk-presence-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    db = velk_core_identities(&core);
    db->env.dir = dir.string();
    std::memset(core.host_id, 0xee, 32);
  }
  void TearDown() override {
    velk_clock_use_system();
    std::filesystem::remove_all(dir);
  }

  void add_identity(const velk_id32& uid, const keypair* key, bool local, const char* relay = nullptr) {
    velk_identity id;
    std::memcpy(id.uid, uid.data(), 32);
    if (key) {
      std::memcpy(id.signers[0].public_key, key->pub, 32);
      if (local) {
        std::memcpy(id.signers[0].private_key, key->priv, 64);
        id.signers[0].has_private_key = 1;
      }
      id.signer_count = 1;
    }
    id.has_private_key = local ? 1 : 0;
    if (relay) {
      velk_host h;
      std::memset(h.host_id, 0x11, 32);
      h.is_public = 1;
      velk_copy_text(h.transports[0], sizeof h.transports[0], relay);
      id.hosts.push_back(h);
    }
    ASSERT_EQ(velk_identity_save(db, &id), 0);
  }

  void pump() {
    for (int quiet = 0; quiet < 2;) {
      int moved = net->pump();
      velk_poll_set set;
      dht->collect(set);
      ::poll(set.entries().data(), set.entries().size(), 0);
      if (set.readable(set.entries()[0].fd)) {
        dht->serve(set);
        ++moved;
      }
      quiet = moved ? 0 : quiet + 1;
    }
  }

  void advance(int64_t seconds) {
    for (int64_t i = 0; i < seconds; ++i) {
      ++g_presence_now;
      net->now = g_presence_now;
      dht->periodic();
      pump();
      net->tick();
      pump();
    }
  }

  void start_ready() {
    for (size_t i = 0; i < 6; ++i) net->add_node();
    for (size_t i = 0; i < 6; ++i) {
      for (size_t j = 0; j < 6; ++j) {
        if (i != j) net->node(i).new_node(net->node(j).id(), net->address(j), 2);
      }
    }
    velk_core_dht_settings settings;
    settings.accept_loopback = true;
    core.services.dht = velk_make_core_dht(&core, settings);
    dht = core.services.dht.get();
    ASSERT_EQ(dht->init(0), 0);
    ASSERT_EQ(dht->bootstrap(dht_test::ip_text(net->address(0)).c_str(), net->address(0).port), 0);
    for (int i = 0; i < 60 && dht->state() != velk_dht_state::ready; ++i) advance(1);
    ASSERT_EQ(dht->state(), velk_dht_state::ready);
  }

  // Steps second by second until the nodes hold something newer than
  // `than` under the uid's key (a put finishes its search first), at most a
  // minute; the sequence then held.
  uint64_t next_held(const velk_id32& uid, uint64_t than) {
    for (int i = 0; i < 60 && held_seq(uid) <= than; ++i) advance(1);
    return held_seq(uid);
  }

  // The highest sequence any node holds under the key; 0 for none.
  uint64_t held_seq(const velk_id32& uid) {
    velk_dht_id key = velk_presence_key(uid);
    uint64_t best = 0;
    for (size_t i = 0; i < net->size(); ++i) {
      for (const auto& item : net->node(i).mutable_items()) {
        if (item.target == key) best = std::max(best, item.seq);
      }
    }
    return best;
  }

  std::vector<std::string> transports_of(const velk_id32& uid) {
    std::vector<std::string> out;
    const std::vector<velk_host>* hosts = velk_identity_hosts(db, uid.data());
    for (size_t i = 0; hosts && i < hosts->size(); ++i) {
      for (int t = 0; t < (*hosts)[i].transport_count; ++t) out.emplace_back((*hosts)[i].transports[t]);
    }
    return out;
  }

  // A record of `uid` signed by `key` naming host `hid`, put by node 0 into
  // the DHT until the core's own node holds it too.
  void stored_by_the_core(const velk_id32& uid, const keypair& key, uint32_t ts, uint8_t hid) {
    velk_presence_host h;
    h.hid.fill(hid);
    h.relay_host = "127.0.0.1";
    h.relay_port = 4000;
    std::vector<uint8_t> blob = velk_presence_build(key.pub, key.priv, ts, std::span(&h, 1));
    const velk_dht_id target = velk_presence_key(uid);
    ASSERT_GE(net->node(0).put_mutable(target, ts, blob, [](void*, int, const uint8_t*, const uint8_t*, size_t) -> int64_t { return -1; },
                                       nullptr),
              0);
    auto held = [&] {
      for (const velk_dht_stored_item& item : dht->mutable_items()) {
        if (item.target == target) return true;
      }
      return false;
    };
    for (int i = 0; i < 60 && !held(); ++i) advance(1);
    ASSERT_TRUE(held());
  }

  // A record of `uid` signed by `key`, stored on node 0 as the DHT would hold it.
  void offer(const velk_id32& uid, const keypair& key, uint32_t ts, const std::string& relay_host) {
    velk_presence_host h;
    h.hid.fill(0x22);
    h.relay_host = relay_host;
    h.relay_port = 4000;
    std::vector<uint8_t> blob = velk_presence_build(key.pub, key.priv, ts, std::span(&h, 1));
    ASSERT_FALSE(blob.empty());
    ASSERT_EQ(net->node(0).store_mutable(velk_presence_key(uid), ts, blob), 1);
  }
};

TEST_F(presence_fixture, PublishedOnceReadyThenEvery900SecondsAndAgainWhenDirty) {
  keypair own(1);
  const velk_id32 me = uid_of(0xa1);
  add_identity(me, &own, true, "relay://relay.test:4000");
  add_identity(uid_of(0xa2), nullptr, false);  // a contact publishes nothing here
  start_ready();
  const auto ready_at = static_cast<uint64_t>(g_presence_now);  // published in the step that turned ready
  EXPECT_EQ(next_held(me, 0), ready_at);
  EXPECT_EQ(held_seq(uid_of(0xa2)), 0u);

  while (static_cast<uint64_t>(g_presence_now) < ready_at + 899) advance(1);
  EXPECT_EQ(held_seq(me), ready_at);
  EXPECT_EQ(next_held(me, ready_at), ready_at + 900);

  const uint64_t second = held_seq(me);
  advance(20);
  EXPECT_EQ(held_seq(me), second);
  const uint64_t marked = static_cast<uint64_t>(g_presence_now);
  dht->presence_dirty();
  EXPECT_EQ(next_held(me, second), marked + 1);  // the first step after being marked
  EXPECT_EQ(dht->announce(), 1);
}

TEST_F(presence_fixture, LookupsNeverRetryFasterThanTheLimiterHowManyEverAsk) {
  for (uint8_t b = 1; b <= 17; ++b) add_identity(uid_of(b), nullptr, false);
  start_ready();
  EXPECT_EQ(dht->lookup_presence(uid_of(1), true), 0);
  for (int app = 0; app < 50; ++app) EXPECT_EQ(dht->lookup_presence(uid_of(1), true), 1);
  advance(60);
  EXPECT_EQ(dht->lookup_presence(uid_of(1), true), 1);
  for (uint8_t b = 2; b <= 16; ++b) EXPECT_EQ(dht->lookup_presence(uid_of(b), true), 0);
  // Every slot is younger than 120 s: a 17th contact waits rather than
  // pushing one out (which would let that one be looked up again early).
  EXPECT_EQ(dht->lookup_presence(uid_of(17), true), 1);
  EXPECT_EQ(dht->lookup_presence(uid_of(1), true), 1);
  advance(60);
  EXPECT_EQ(dht->lookup_presence(uid_of(1), true), 0);   // its 120 s are over
  EXPECT_EQ(dht->lookup_presence(uid_of(17), true), 1);  // slot 1 taken again by uid 1
  advance(60);
  EXPECT_EQ(dht->lookup_presence(uid_of(17), true), 0);  // the oldest slot (uid 2) is free
  EXPECT_EQ(dht->lookup_presence(uid_of(17), true), 1);
  EXPECT_EQ(dht->lookup_presence(velk_id32{}, false), -1);  // no such contact
}

TEST_F(presence_fixture, FoundRecordsAreTakenOnlyFromTheContactsSignersAndOnlyWhenNewer) {
  keypair bob(2), stranger(3);
  const velk_id32 b = uid_of(0xb0), c = uid_of(0xc0);
  add_identity(b, &bob, false);
  add_identity(c, &bob, false);
  start_ready();

  offer(c, stranger, static_cast<uint32_t>(g_presence_now), "forged.test");
  ASSERT_EQ(dht->lookup_presence(c, false), 0);
  advance(60);
  EXPECT_TRUE(transports_of(c).empty()) << "a record signed by a stranger";

  offer(b, bob, static_cast<uint32_t>(g_presence_now), "relay-new.test");
  ASSERT_EQ(dht->lookup_presence(b, false), 0);
  advance(60);
  ASSERT_EQ(transports_of(b), std::vector<std::string>{"relay://relay-new.test:4000"});

  // Once every copy has expired, an older record offered again (a replay of
  // an old address) is not taken. A node sweeps its storage every 120 to
  // 360 s, so the last copy can outlive its 7200 s by up to 360 s.
  const int64_t new_ts = g_presence_now - 10;
  for (int i = 0; i < (7200 + 360 + 60) / 30 && held_seq(b) != 0; ++i) advance(30);
  ASSERT_EQ(held_seq(b), 0u) << "the copies outlived their 7200 s";
  ASSERT_EQ(dht->state(), velk_dht_state::ready);
  offer(b, bob, static_cast<uint32_t>(new_ts - 100), "relay-old.test");
  ASSERT_EQ(dht->lookup_presence(b, false), 0);
  advance(60);
  EXPECT_EQ(transports_of(b), std::vector<std::string>{"relay://relay-new.test:4000"});
}

// A stranger puts an item of the highest sequence number under a contact's
// presence key on every node (a token from each first), before the contact
// publishes: the contact's record is still held, found and applied, and the
// core keeps no copy of the stranger's item.
TEST_F(presence_fixture, AContactsRecordIsAppliedWithAStrangersItemOnEveryHolder) {
  keypair bob(2);
  const velk_id32 b = uid_of(0xb0);
  add_identity(b, &bob, false);
  start_ready();
  const velk_dht_id key = velk_presence_key(b);
  dht_test::raw_peer stranger;
  std::mt19937_64 rng(21);
  const velk_dht_id stranger_id = dht_test::random_id(rng);
  for (size_t i = 0; i < net->size(); ++i) {
    stranger.send(dht_test::make_query("gm", stranger_id, {"get_mutable", {{"target", dht_test::id_text(key)}}, {}}),
                  net->address(i));
    net->pump();
    std::string token;
    while (auto d = stranger.receive()) {
      auto v = velk_bdecode(dht_test::bytes(*d));
      if (v && v->find("r") && v->find("r")->find("token")) token = std::string(v->find("r")->find("token")->bytes);
    }
    ASSERT_EQ(token.size(), 8u);
    stranger.send(dht_test::make_query("pm", stranger_id,
                                       {"put_mutable",
                                        {{"blob", std::string(200, 'j')}, {"target", dht_test::id_text(key)}, {"token", token}},
                                        {{"seq", UINT64_MAX}}}),
                  net->address(i));
    net->pump();
  }

  // The contact's device publishes through node 0.
  velk_presence_host h;
  h.hid.fill(0x22);
  h.relay_host = "relay-b.test";
  h.relay_port = 4000;
  const std::vector<uint8_t> record = velk_presence_build(bob.pub, bob.priv, static_cast<uint32_t>(g_presence_now), std::span(&h, 1));
  ASSERT_GE(net->node(0).put_mutable(key, g_presence_now, record, nullptr, nullptr), 0);
  advance(30);
  for (size_t i = 0; i < net->size(); ++i) {
    int junk = 0;
    for (const auto& item : net->node(i).mutable_items()) junk += item.target == key && item.seq == UINT64_MAX;
    EXPECT_EQ(junk, 1) << "node " << i;
  }

  ASSERT_EQ(dht->lookup_presence(b, false), 0);
  advance(60);
  EXPECT_EQ(transports_of(b), std::vector<std::string>{"relay://relay-b.test:4000"});
  for (const velk_dht_stored_item& item : dht->mutable_items()) {
    if (item.target == key) {
      EXPECT_NE(item.seq, UINT64_MAX) << "the core copied the stranger's item";
    }
  }
}

// A stranger replays a contact's genuine older record under the highest
// sequence number on every node; the core looks it up and takes it, as the
// newest it knows. The contact then publishes a newer record: the core's
// next lookup applies it and keeps it as its copy, in place of the replay,
// whose sequence number is the putter's to choose and ranks nothing.
TEST_F(presence_fixture, AReplayedRecordWithTheHighestSeqNeverHidesTheOwnersNewerOne) {
  keypair bob(2);
  const velk_id32 b = uid_of(0xb0);
  add_identity(b, &bob, false);
  start_ready();
  const velk_dht_id key = velk_presence_key(b);
  auto record = [&](uint32_t ts, const char* relay) {
    velk_presence_host h;
    h.hid.fill(0x22);
    h.relay_host = relay;
    h.relay_port = 4000;
    return velk_presence_build(bob.pub, bob.priv, ts, std::span(&h, 1));
  };
  const std::vector<uint8_t> old_record = record(static_cast<uint32_t>(g_presence_now - 100), "relay-old.test");
  dht_test::raw_peer stranger;
  std::mt19937_64 rng(22);
  const velk_dht_id stranger_id = dht_test::random_id(rng);
  for (size_t i = 0; i < net->size(); ++i) {
    stranger.send(dht_test::make_query("gm", stranger_id, {"get_mutable", {{"target", dht_test::id_text(key)}}, {}}),
                  net->address(i));
    net->pump();
    std::string token;
    while (auto d = stranger.receive()) {
      auto v = velk_bdecode(dht_test::bytes(*d));
      if (v && v->find("r") && v->find("r")->find("token")) token = std::string(v->find("r")->find("token")->bytes);
    }
    ASSERT_EQ(token.size(), 8u);
    stranger.send(dht_test::make_query("pm", stranger_id,
                                       {"put_mutable",
                                        {{"blob", std::string(old_record.begin(), old_record.end())},
                                         {"target", dht_test::id_text(key)},
                                         {"token", token}},
                                        {{"seq", UINT64_MAX}}}),
                  net->address(i));
    net->pump();
  }
  ASSERT_EQ(dht->lookup_presence(b, false), 0);
  advance(60);
  ASSERT_EQ(transports_of(b), std::vector<std::string>{"relay://relay-old.test:4000"});

  const auto new_ts = static_cast<uint32_t>(g_presence_now);
  const std::vector<uint8_t> new_record = record(new_ts, "relay-new.test");
  ASSERT_GE(net->node(0).put_mutable(key, new_ts, new_record, nullptr, nullptr), 0);
  advance(30);
  ASSERT_EQ(dht->lookup_presence(b, false), 0);
  advance(60);
  const std::vector<std::string> transports = transports_of(b);
  EXPECT_NE(std::find(transports.begin(), transports.end(), "relay://relay-new.test:4000"), transports.end());
  int held = 0;
  for (const velk_dht_stored_item& item : dht->mutable_items()) {
    if (item.target != key) continue;
    ++held;
    EXPECT_EQ(item.seq, new_ts) << "the core holds the owner's newer record, no copy of the replay";
  }
  EXPECT_GE(held, 1);
}

// The DHT node id names the host, not an identity: it is not the uid of the
// identity the host holds, stays the same when the core starts again with
// the same host key, and differs for another host's key.
TEST_F(presence_fixture, TheNodeIdIsTheHostsAndNamesNoIdentity) {
  keypair own(1);
  const velk_id32 me = uid_of(0xa1);
  add_identity(me, &own, true);
  auto node_id = [&]() {
    velk_core_dht_settings settings;
    settings.accept_loopback = true;
    std::unique_ptr<velk_dht> started = velk_make_core_dht(&core, settings);
    EXPECT_EQ(started->init(0), 0);
    dht_test::raw_peer asker;
    std::mt19937_64 rng(5);
    asker.send(dht_test::make_query("aa", dht_test::random_id(rng), {"ping", {}, {}}),
               velk_dht_address{{127, 0, 0, 1}, started->local_port()});
    for (int i = 0; i < 100; ++i) {
      velk_poll_set set;
      started->collect(set);
      if (::poll(set.entries().data(), set.entries().size(), 20) > 0) started->serve(set);
      if (auto d = asker.receive()) {
        auto v = velk_bdecode(dht_test::bytes(*d));
        if (v && v->find("r") && v->find("r")->find("id")) return std::string(v->find("r")->find("id")->bytes);
      }
    }
    return std::string();
  };
  uint8_t seed[32] = {7};
  velk_host_key_from_seed(&core, seed);
  const std::string first = node_id();
  ASSERT_EQ(first.size(), 32u);
  EXPECT_NE(first, std::string(me.begin(), me.end()));
  EXPECT_EQ(node_id(), first) << "the same host after a restart";
  seed[0] = 8;
  velk_host_key_from_seed(&core, seed);
  EXPECT_NE(node_id(), first) << "another host";
}

// Dialling a host with nothing to dial looks the contact up in the DHT; a
// record the core's own node holds is applied within that call and puts a
// new host entry at the front of the very list being dialled. The dial must
// not walk on in the old list (ASan reports the use after free).
TEST_F(presence_fixture, ARecordFoundWhileDiallingDoesNotPullTheHostListAway) {
  keypair own(1), bob(2);
  const velk_id32 me = uid_of(0xa1);
  add_identity(me, &own, true);
  auto pool_owned = std::make_unique<velk_tcp_pool>(&core);
  velk_tcp_pool* pool = pool_owned.get();
  core.services.pool = std::move(pool_owned);
  const uint8_t kAlways = 0;
  struct row {
    const char* what;
    uint8_t contact;
    std::function<void(const velk_id32&)> dial;
  };
  const row rows[] = {
      {"connect", 0xb1, [&](const velk_id32& c) { pool->connect(me.data(), c.data(), nullptr); }},
      {"pin on any host", 0xb2, [&](const velk_id32& c) {
         uint8_t any[32] = {};
         pool->connect_pin(me.data(), c.data(), any, kAlways);
       }},
      {"pin on the first host", 0xb3, [&](const velk_id32& c) {
         uint8_t first[32];
         std::memset(first, 0x31, 32);
         pool->connect_pin(me.data(), c.data(), first, kAlways);
       }},
  };
  for (const row& r : rows) add_identity(uid_of(r.contact), &bob, false);
  start_ready();
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const velk_id32 contact = uid_of(r.contact);
    ASSERT_EQ(velk_identity_add_contact(db, me.data(), contact.data()), 1);
    velk_identity* id = velk_identity_find(db, contact.data());
    for (uint8_t hid : {0x31, 0x32}) {
      velk_host h;
      std::memset(h.host_id, hid, 32);
      id->hosts.push_back(h);  // no transports: nothing to dial
    }
    id->hosts.shrink_to_fit();  // the new entry moves the list
    stored_by_the_core(contact, bob, static_cast<uint32_t>(g_presence_now), 0x22);
    r.dial(contact);
    EXPECT_EQ(transports_of(contact), std::vector<std::string>{"relay://127.0.0.1:4000"});
    EXPECT_EQ(velk_identity_hosts(db, contact.data())->size(), 3u);
  }
}

}  // namespace
