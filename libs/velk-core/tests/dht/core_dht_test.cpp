// The core's DHT on the clock hook: the per-second step, its states, the
// bootstrap retry once every node is lost, and name resolution that never
// holds up the step.
#include "velk/core/dht/core_dht.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <future>

#include "../fake_pool.h"
#include "dht_loopback.h"
#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/platform.h"

namespace {

int64_t g_now = 1'000'000;

struct core_dht_fixture : ::testing::Test {
  velk_core core;
  velk_test::fake_pool* pool = nullptr;
  std::unique_ptr<dht_test::network> net = std::make_unique<dht_test::network>();
  std::unique_ptr<velk_dht> dht;

  void SetUp() override {
    velk_platform_install_defaults();
    g_now = 1'000'000;
    velk_clock_set({[] { return g_now; }, nullptr});
    auto owned = std::make_unique<velk_test::fake_pool>();
    pool = owned.get();
    core.services.pool = std::move(owned);
  }
  void TearDown() override { velk_clock_use_system(); }

  static velk_core_dht_settings on_loopback(decltype(velk_core_dht_settings::resolve) resolve = {}) {
    velk_core_dht_settings settings;
    settings.accept_loopback = true;
    settings.resolve = std::move(resolve);
    return settings;
  }

  void start(velk_core_dht_settings settings = on_loopback()) {
    dht = velk_make_core_dht(&core, std::move(settings));
    ASSERT_EQ(dht->init(0), 0);
    ASSERT_GT(dht->local_port(), 0);
  }

  // Nodes that all know each other; node 0 is the bootstrap.
  void mesh(size_t count) {
    for (size_t i = 0; i < count; ++i) net->add_node();
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = 0; j < count; ++j) {
        if (i != j) net->node(i).new_node(net->node(j).id(), net->address(j), 2);
      }
    }
  }

  // Delivers datagrams between the core and the nodes until both are quiet.
  void pump() {
    for (int quiet = 0; quiet < 2;) {
      int moved = net ? net->pump() : 0;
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

  // One second: the core's step, the nodes' timers, then delivery.
  void second() {
    ++g_now;
    if (net) net->now = g_now;
    dht->periodic();
    pump();
    if (net) net->tick();
    pump();
  }

  int maintained() const { return static_cast<int>(std::count(pool->calls.begin(), pool->calls.end(), "maintain")); }
};

TEST_F(core_dht_fixture, ThreeGoodNodesKeepBootstrappingTheFourthMakesReadyAndRunsMaintenance) {
  mesh(3);
  start();
  ASSERT_EQ(dht->bootstrap(dht_test::ip_text(net->address(0)).c_str(), net->address(0).port), 0);
  for (int i = 0; i < 90; ++i) second();
  EXPECT_EQ(dht->counts().good, 3);
  EXPECT_EQ(dht->state(), velk_dht_state::bootstrapping);
  EXPECT_EQ(maintained(), 0);
  EXPECT_EQ(dht->search(velk_id32{}), -1);  // searches wait for ready

  // A fourth node that the others know; the self-search every 15 s finds it.
  velk_dht_node& late = net->add_node();
  for (size_t i = 0; i < 3; ++i) net->node(i).new_node(late.id(), net->address(3), 2);
  for (int i = 0; i < 20 && dht->state() != velk_dht_state::ready; ++i) second();
  EXPECT_EQ(dht->state(), velk_dht_state::ready);
  EXPECT_GT(dht->counts().good, 3);
  EXPECT_EQ(maintained(), 1);
  EXPECT_EQ(dht->search(velk_id32{}), 0);
}

TEST_F(core_dht_fixture, LosingEveryNodeGoesBackToBootstrappingAndRetriesEveryThirtySeconds) {
  mesh(5);
  start();
  const velk_dht_address bootstrap = net->address(0);
  ASSERT_EQ(dht->bootstrap(dht_test::ip_text(bootstrap).c_str(), bootstrap.port), 0);
  for (int i = 0; i < 60 && dht->state() != velk_dht_state::ready; ++i) second();
  ASSERT_EQ(dht->state(), velk_dht_state::ready);

  // Every node vanishes: sends to their ports bounce (errors the core logs
  // and goes on from), until the table is empty.
  net.reset();
  int64_t emptied = 0;
  for (int i = 0; i < 6 * 3600 && emptied == 0; ++i) {
    second();
    velk_dht_counts c = dht->counts();
    if (c.good + c.dubious == 0) emptied = g_now;
  }
  ASSERT_NE(emptied, 0) << "the table never emptied";
  EXPECT_EQ(dht->state(), velk_dht_state::bootstrapping);

  // The bootstrap node comes back on its address: pinged again within 30 s,
  // and no faster than every 30 s while it stays silent.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(bootstrap.port);
  std::memcpy(&sa.sin_addr, bootstrap.ip.data(), 4);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::vector<int64_t> pinged;
  for (int i = 0; i < 95; ++i) {
    second();
    while (auto d = dht_test::recv_udp(fd, nullptr)) {
      if (d->find("4:ping") != std::string::npos) pinged.push_back(g_now);
    }
  }
  close(fd);
  ASSERT_GE(pinged.size(), 3u);
  EXPECT_LE(pinged[0] - emptied, 30);
  for (size_t i = 1; i < pinged.size(); ++i) EXPECT_EQ(pinged[i] - pinged[i - 1], 30);
}

// A stranger that, every 5 s, names each node the core knows in a find_node
// reply the core never asked for, with a malformed node list and from a
// fresh source port each time, while the nodes answer every second: the
// core stays ready, its lookups and searches never refused.
TEST_F(core_dht_fixture, UnaskedRepliesNamingItsNodesNeverTakeItOutOfService) {
  mesh(5);
  start();
  ASSERT_EQ(dht->bootstrap(dht_test::ip_text(net->address(0)).c_str(), net->address(0).port), 0);
  for (int i = 0; i < 60 && dht->state() != velk_dht_state::ready; ++i) second();
  ASSERT_EQ(dht->state(), velk_dht_state::ready);

  const std::array<uint8_t, 4> stranger = dht_test::fresh_loopback();
  const velk_dht_address core_at{{127, 0, 0, 1}, dht->local_port()};
  int refused = 0;
  for (int s = 0; s < 120; ++s) {
    if (s % 5 == 0) {
      for (size_t i = 0; i < net->size(); ++i) {
        dht_test::raw_peer fresh_port(stranger);
        fresh_port.send("d1:rd2:id32:" + dht_test::id_text(net->node(i).id()) + "5:nodes3:abce1:t4:fn" +
                            std::string(2, '\0') + "1:y1:re",
                        core_at);
      }
    }
    second();
    if (dht->state() != velk_dht_state::ready) ++refused;
  }
  EXPECT_EQ(refused, 0);
  EXPECT_GT(dht->counts().good, 3);
}

// The busy-loop report names the DHT's socket.
TEST_F(core_dht_fixture, TheSocketIsLabelledForTheBusyLoopReport) {
  start();
  velk_poll_set set;
  dht->collect(set);
  ASSERT_EQ(set.entries().size(), 1u);
  EXPECT_EQ(dht->describe(set.entries()[0].fd), "dht");
}

TEST_F(core_dht_fixture, ASlowResolverNeverHoldsUpTheStep) {
  mesh(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const uint16_t port = net->address(0).port;
  const std::array<uint8_t, 4> ip = net->address(0).ip;
  start(on_loopback([released, ip, port](const std::string& host, uint16_t asked, std::string*) {
    EXPECT_EQ(host, "bootstrap.test");
    EXPECT_EQ(asked, port);
    released.wait();
    return std::optional<velk_dht_address>(velk_dht_address{ip, port});
  }));
  ASSERT_EQ(dht->bootstrap("bootstrap.test", port), 0);  // returns while the name is unresolved
  for (int i = 0; i < 5; ++i) second();                 // the step runs on
  EXPECT_EQ(dht->counts().good, 0);
  release.set_value();
  for (int i = 0; i < 5 && dht->counts().good == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    second();
  }
  EXPECT_EQ(dht->counts().good, 1);
}

TEST_F(core_dht_fixture, AnUnresolvableNameIsRetriedOnTheStep) {
  int asked = 0;
  std::mutex lock;
  start(on_loopback([&](const std::string&, uint16_t, std::string* error) {
    std::lock_guard<std::mutex> g(lock);
    ++asked;
    *error = "not found";
    return std::optional<velk_dht_address>();
  }));
  // Each attempt runs on its own thread: let it finish before the clock
  // reaches the next retry, however slowly the machine schedules it.
  auto settle = [&](int attempts) {
    for (int waited = 0; waited < 5000; ++waited) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (asked >= attempts) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };
  ASSERT_EQ(dht->bootstrap("nowhere.test", 6881), 0);
  settle(1);
  for (int i = 0; i < 61; ++i) {
    second();
    if (i == 31) settle(2);
  }
  settle(3);
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(asked, 3);  // at 0, 30 and 60 s
}

}  // namespace
