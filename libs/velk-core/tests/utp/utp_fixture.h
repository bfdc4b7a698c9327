// Two cores' ICE agents and uTP pools in one process, joined by real ICE
// agents on loopback and served by a loop like the core's.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "velk/core/core.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/platform.h"
#include "velk/core/utp/utp_pool.h"

namespace velk_utp_test {

inline std::string g_log;

inline int capture_log(const char* format, va_list args) {
  char line[512];
  int n = vsnprintf(line, sizeof line, format, args);
  g_log += line;
  return n;
}

inline uint8_t pattern(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 10)); }

inline std::string peer_text(const velk_utp_socket* s) {
  const auto& in = reinterpret_cast<const sockaddr_in&>(s->peer);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
}

// One side: a core context with its ICE agents and uTP pool, and what its
// socket callbacks saw.
struct Side {
  velk_core core;
  velk_ice_agents* ice = nullptr;
  velk_utp_pool* pool = nullptr;
  velk_ice_agent* agent = nullptr;
  velk_utp_socket* socket = nullptr;
  bool gathered = false;
  bool connected = false;
  bool closed = false;
  int forgotten = 0;
  uint64_t received = 0;
  uint64_t first_bad = UINT64_MAX;

  // Datagrams of the path go to this socket when set (else to `socket`).
  velk_utp_socket* route_to = nullptr;

  Side() {
    core.services = velk_make_idle_services();
    auto agents = velk_make_ice_agents(&core);
    ice = agents.get();
    auto utp = std::make_unique<velk_utp_pool>(&core, ice);
    pool = utp.get();
    core.services.ice = std::move(agents);
    core.services.utp = std::move(utp);
    ice->set_bind_address("127.0.0.1");
    EXPECT_EQ(ice->init("", 0), 0);
    EXPECT_EQ(pool->init(), 0);
    pool->set_forget_hook([this](velk_utp_socket*) { forgotten++; });
  }
};

inline velk_utp_socket_callbacks socket_callbacks() {
  velk_utp_socket_callbacks cb;
  cb.on_connect = [](velk_utp_socket*, void* ctx) { static_cast<Side*>(ctx)->connected = true; };
  cb.on_read = [](velk_utp_socket*, const uint8_t* d, size_t n, void* ctx) {
    Side& s = *static_cast<Side*>(ctx);
    for (size_t i = 0; i < n; ++i) {
      if (d[i] != pattern(s.received + i) && s.first_bad == UINT64_MAX) s.first_bad = s.received + i;
    }
    s.received += n;
  };
  cb.on_close = [](velk_utp_socket*, void* ctx) { static_cast<Side*>(ctx)->closed = true; };
  return cb;
}

// Datagrams of a path go to the side's socket, or open one when there is
// none yet, as the upgrade sessions do.
inline velk_ice_agent_callbacks agent_callbacks() {
  velk_ice_agent_callbacks cb;
  cb.on_gathering_done = [](velk_ice_agent*, void* ctx) { static_cast<Side*>(ctx)->gathered = true; };
  cb.on_recv = [](velk_ice_agent* agent, const uint8_t* d, size_t n, void* ctx) {
    Side& s = *static_cast<Side*>(ctx);
    if (s.route_to != nullptr) {
      s.pool->process_udp(s.route_to, d, n);
      return;
    }
    if (s.socket != nullptr) {
      s.pool->process_udp(s.socket, d, n);
      return;
    }
    s.socket = s.pool->accept_over_ice(agent, d, n);
    if (s.socket != nullptr) s.pool->set_callbacks(s.socket, socket_callbacks(), &s);
  };
  return cb;
}

// Runs both sides' loops (agents, then the pool's periodic work) until
// `done` holds; false after `limit` of real time.
template <typename Done>
bool serve(Side& a, Side& b, Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    velk_poll_set set;
    a.ice->collect(set);
    b.ice->collect(set);
    int timeout = std::min({a.ice->deadline_ms(), b.ice->deadline_ms(), 10});
    ::poll(set.entries().data(), set.entries().size(), timeout);
    for (Side* s : {&a, &b}) {
      s->ice->poll();
      s->pool->periodic();
    }
  }
  return true;
}

class UtpPool : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_platform_install_defaults();
    velk_platform_set_printf(capture_log);
    g_log.clear();
  }
  void TearDown() override { velk_platform_install_defaults(); }

  // Both agents of a path, connected.
  void link(Side& a, Side& b) {
    uint8_t ua[32] = {1}, ub[32] = {2};
    a.agent = a.ice->create_agent(ua, ub, true);
    b.agent = b.ice->create_agent(ub, ua, false);
    ASSERT_NE(a.agent, nullptr);
    ASSERT_NE(b.agent, nullptr);
    a.ice->set_callbacks(a.agent, agent_callbacks(), &a);
    b.ice->set_callbacks(b.agent, agent_callbacks(), &b);
    ASSERT_EQ(a.ice->gather(a.agent), 0);
    ASSERT_EQ(b.ice->gather(b.agent), 0);
    ASSERT_TRUE(serve(a, b, [&] { return a.gathered && b.gathered; }));
    char sdp[4096];
    ASSERT_EQ(a.ice->get_local_sdp(a.agent, sdp, sizeof sdp), 0);
    ASSERT_EQ(b.ice->set_remote_sdp(b.agent, sdp), 0);
    ASSERT_EQ(b.ice->get_local_sdp(b.agent, sdp, sizeof sdp), 0);
    ASSERT_EQ(a.ice->set_remote_sdp(a.agent, sdp), 0);
    auto up = [](const Side& s) { return s.agent->state == VELK_ICE_CONNECTED || s.agent->state == VELK_ICE_COMPLETED; };
    ASSERT_TRUE(serve(a, b, [&] { return up(a) && up(b); }));
    EXPECT_EQ(a.agent->local_type, VELK_ICE_CAND_HOST);
    EXPECT_EQ(a.agent->remote_address.rfind("127.0.0.1:", 0), 0u) << a.agent->remote_address;
  }
};

}  // namespace velk_utp_test
