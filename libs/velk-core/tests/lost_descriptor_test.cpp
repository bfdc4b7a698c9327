// A descriptor closed behind its service's back: poll() reports it as
// POLLNVAL at once, on every turn it is waited on. The loop drops it and
// tells its owner, which ends what the descriptor carried and never adds it
// again, so the loop goes back to waiting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "velk/core/app/app_server.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/dht/core_dht.h"
#include "velk/core/events.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/loop.h"
#include "velk/core/net/connection_pool.h"
#include "velk/ice/agent.h"

namespace {

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class lost_descriptor : public ::testing::Test {
 protected:
  lost_descriptor() {
    velk_event_queue_reset();
    velk_app_slots_reset();
    core = velk_test::make_core();
  }
  ~lost_descriptor() override {
    for (int fd : kept) ::close(fd);
    velk_app_slots_reset();
  }

  // One end of a fresh socket pair; the other stays open for the test.
  int socket_end() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    kept.push_back(pair[1]);
    return pair[0];
  }

  // An app slot served by the real app server, on a descriptor of its own.
  int app_slot(int* slot) {
    EXPECT_EQ(velk_app_slots_allocate_rings(), 0);
    core->services.apps = velk_make_app_server(core.get());
    int fd = socket_end();
    *slot = velk_app_slot_take(fd, -1);
    EXPECT_GE(*slot, 0);
    return fd;
  }

  // Closes fd behind its owner's back and turns the loop three times:
  // poll() reports it in the first turn only, and its owner says so.
  void close_and_turn(int fd, const std::string& reported) {
    ::close(fd);
    velk_loop loop(core.get());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.turn());
    std::string closed = "select pre-sweep: fd " + std::to_string(fd) + " is closed but still in mask";
    EXPECT_EQ(occurrences(log.str(), closed), 1u) << log.str();
    EXPECT_TRUE(log.contains(reported)) << log.str();
    EXPECT_FALSE(log.contains("no service owns it")) << log.str();
  }

  velk_test::log_capture log;
  velk_test::temp_dir dir;
  std::unique_ptr<velk_core> core;
  std::vector<int> kept;
};

TEST_F(lost_descriptor, AnAppSlotIsDropped) {
  int slot = -1;
  int fd = app_slot(&slot);
  close_and_turn(fd, "App slot " + std::to_string(slot) + " fd " + std::to_string(fd) +
                         " was closed behind its back — dropping the slot");
  EXPECT_FALSE(velk_app_slot_at(slot)->connected);
  EXPECT_EQ(velk_app_slot_at(slot)->fd, -1);
}

TEST_F(lost_descriptor, ALinkCloses) {
  velk_core_connection_pool_init(core.get());
  auto* pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  uint8_t a[32] = {1}, b[32] = {2};
  velk_connection* link = pool->init_connection(a, b);
  link->context_state = VELK_CTX_CONNECTED;
  link->protocol_state = VELK_PS_VELK_RUNNING;
  link->fd = socket_end();
  link->send = velk_tcp_write;
  int fd = link->fd;
  close_and_turn(fd, "connection pool[0] sockfd=" + std::to_string(fd) + " was closed behind its back");
  EXPECT_EQ(link->context_state, VELK_CTX_FREE);
  EXPECT_EQ(link->fd, -1);
}

TEST_F(lost_descriptor, TheListenSocketStopsAccepting) {
  velk_core_connection_pool_init(core.get());
  auto* listener = static_cast<velk_tcp_listen_socket*>(core->services.listener.get());
  listener->open(0, true, false);
  ASSERT_TRUE(listener->listening());
  int fd = listener->fd();
  close_and_turn(fd, "velk server sock fd " + std::to_string(fd) + " was closed behind its back");
  EXPECT_FALSE(listener->listening());
}

TEST_F(lost_descriptor, AnIceAgentFails) {
  auto owned = velk_make_ice_agents(core.get());
  velk_ice_agents* ice = owned.get();
  core->services.ice = std::move(owned);
  ice->set_bind_address("127.0.0.1");
  ASSERT_EQ(ice->init("", 0), 0);
  uint8_t luid[32] = {1}, ruid[32] = {2};
  velk_ice_agent* agent = ice->create_agent(luid, ruid, true);
  ASSERT_NE(agent, nullptr);
  int32_t told = VELK_ICE_NONE;
  velk_ice_agent_callbacks callbacks;
  callbacks.on_state = [](velk_ice_agent*, int32_t state, void* ctx) { *static_cast<int32_t*>(ctx) = state; };
  ice->set_callbacks(agent, callbacks, &told);
  int fd = agent->agent->descriptor();
  close_and_turn(fd, "velk_ice: agent 0 socket fd " + std::to_string(fd) + " was closed behind its back");
  EXPECT_EQ(told, VELK_ICE_FAILED);
  EXPECT_EQ(agent->state, VELK_ICE_FAILED);
  // The number is free again and the next descriptor takes it: the agent's
  // end must not close that one.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ASSERT_EQ(::dup2(pipe_fds[0], fd), fd);
  ice->destroy_agent(agent);
  EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the agent closed a descriptor that is no longer its own";
  ::close(fd);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(lost_descriptor, TheDhtStops) {
  velk_core_dht_settings settings;
  settings.accept_loopback = true;
  core->services.dht = velk_make_core_dht(core.get(), settings);
  velk_dht& dht = *core->services.dht;
  ASSERT_EQ(dht.init(0), 0);
  ASSERT_TRUE(dht.running());
  velk_poll_set set;
  dht.collect(set);
  ASSERT_EQ(set.entries().size(), 1u);
  int fd = set.entries()[0].fd;
  close_and_turn(fd, "DHT socket fd " + std::to_string(fd) + " was closed behind its back — the DHT stops");
  EXPECT_FALSE(dht.running());
  EXPECT_EQ(dht.state(), velk_dht_state::error);
  velk_poll_set after;
  dht.collect(after);
  EXPECT_TRUE(after.entries().empty()) << "never waited on again";
  dht.periodic();  // a stopped node has nothing to do, and no socket to do it with
}

// An app transport's listen socket: the transport stops accepting; the app
// server's other transports and slots go on.
TEST_F(lost_descriptor, AnAppTransportStopsAccepting) {
  velk_app_transports_reset();
  core->services.apps = velk_make_app_server(core.get());
  const std::string lost = (dir.path() / "lost.sock").string(), other = (dir.path() / "other.sock").string();
  ASSERT_EQ(core->services.apps->add_transport("unix:" + lost), 0);
  ASSERT_EQ(core->services.apps->add_transport("unix:" + other), 0);
  ASSERT_EQ(core->services.apps->start_transports(), 0);
  ASSERT_EQ(velk_app_transport_count(), 2);
  int fd = velk_app_transport_at(0)->listen_fd;
  close_and_turn(fd, "App transport unix:" + lost + " fd " + std::to_string(fd) +
                         " was closed behind its back — no longer accepting apps on it");
  EXPECT_FALSE(velk_app_transport_at(0)->enabled);
  EXPECT_EQ(velk_app_transport_at(0)->listen_fd, -1);
  EXPECT_TRUE(velk_app_transport_at(1)->enabled);
  velk_poll_set set;
  core->services.apps->collect(set);
  ASSERT_EQ(set.entries().size(), 1u) << "only the other transport is waited on";
  EXPECT_EQ(set.entries()[0].fd, velk_app_transport_at(1)->listen_fd);
  velk_app_transports_reset();
}

// The one test on real time: over the second after the close the loop
// waits its 100 ms per turn again instead of spinning.
TEST_F(lost_descriptor, TheLoopTurnsABoundedNumberOfTimesOverTheNextSecond) {
  int slot = -1;
  int fd = app_slot(&slot);
  ::close(fd);
  velk_loop loop(core.get());
  int turns = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(loop.turn());
    ++turns;
  }
  EXPECT_LE(turns, 20);
  EXPECT_FALSE(velk_app_slot_at(slot)->connected);
  EXPECT_TRUE(log.contains("App slot " + std::to_string(slot) + " fd " + std::to_string(fd) +
                           " was closed behind its back — dropping the slot"));
}

}  // namespace
