// A core context with a real connection pool and relay client list, a local
// identity, and a fake relay server on a loopback port that the test drives
// byte by byte. Time is the core's seconds counter, advanced with tick().
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "velk/core/config.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/relay/relay_client.h"
#include "velk/core/timers.h"

namespace velk_test {

using bytes = std::vector<uint8_t>;

class relay_clients : public ::testing::Test {
 protected:
  void SetUp() override {
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
    velk_relay_init(core.get(), true);
    relays = static_cast<velk_relay_client_list*>(core->services.relays.get());
    velk_core_host_id(core.get(), host_id);
    add_local(uid_a);

    listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ASSERT_EQ(listen(listen_fd, 8), 0);
    socklen_t size = sizeof local;
    getsockname(listen_fd, reinterpret_cast<sockaddr*>(&local), &size);
    relay_port = ntohs(local.sin_port);
    endpoint = "127.0.0.1:" + std::to_string(relay_port);
  }
  void TearDown() override {
    for (int fd : accepted) ::close(fd);
    ::close(listen_fd);
  }

  void add_local(const uint8_t* uid) { store_local_identity(velk_core_identities(core.get()), uid); }

  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) velk_core_tick(core.get());
  }
  // One loop turn over the relay clients and the pool.
  void pump(int timeout_ms = 50) {
    velk_poll_set set;
    relays->collect(set);
    pool->collect(set);
    if (::poll(set.entries().data(), set.entries().size(), timeout_ms) > 0) {
      relays->serve(set);
      pool->serve(set);
    }
  }
  // Turns until the condition holds (at most a minute of turns, a safety net).
  template <typename F>
  bool pump_until(F done) {
    for (int i = 0; i < 1200 && !done(); ++i) pump();
    return done();
  }
  // The next connection the fake relay accepts, -1 when none comes.
  int accept_one() {
    pollfd p{listen_fd, POLLIN, 0};
    for (int i = 0; i < 1200; ++i) {
      pump(10);
      if (::poll(&p, 1, 40) > 0) {
        int fd = ::accept(listen_fd, nullptr, nullptr);
        accepted.push_back(fd);
        return fd;
      }
    }
    return -1;
  }
  bytes take(int fd, size_t n) {
    bytes got;
    for (int i = 0; i < 2400 && got.size() < n; ++i) {
      pump(5);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t chunk[256];
      ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), chunk, chunk + r);
    }
    return got;
  }
  static void put(int fd, const bytes& b) { ASSERT_EQ(::send(fd, b.data(), b.size(), 0), static_cast<ssize_t>(b.size())); }

  velk_relay_client& first() { return const_cast<velk_relay_client&>(relays->clients().front()); }
  // The first client waits exactly `seconds` in "wait_reconnect": still
  // waiting after them, ready to connect again at the next tick.
  void expect_retry_after(int seconds) {
    tick(seconds);
    EXPECT_EQ(first().state, VELK_RELAY_WAIT_RECONNECT) << seconds;
    tick();
    EXPECT_EQ(first().state, VELK_RELAY_INITIAL) << seconds;
  }

  // Brings the first client to "connected" with the given session id; the
  // control socket of the fake relay.
  int connect_first(const bytes& session) {
    tick();  // initial -> connecting
    int control = accept_one();
    EXPECT_GE(control, 0);
    EXPECT_EQ(take(control, 67).size(), 67u);
    put(control, session);
    EXPECT_TRUE(pump_until([&] { return first().state == VELK_RELAY_CONNECTED; }));
    return control;
  }

  std::vector<std::string> own_transports(const uint8_t* uid) {
    std::vector<std::string> out;
    velk_host* own = velk_identity_find_host(velk_core_identities(core.get()), uid, host_id);
    for (int i = 0; own != nullptr && i < own->transport_count; ++i) out.push_back(own->transports[i]);
    return out;
  }

  log_capture log;
  temp_dir dir;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
  velk_relay_client_list* relays = nullptr;
  uint8_t host_id[32] = {};
  uint8_t uid_a[32] = {0xA1};
  int listen_fd = -1;
  uint16_t relay_port = 0;
  std::string endpoint;
  std::vector<int> accepted;
};

}  // namespace velk_test
