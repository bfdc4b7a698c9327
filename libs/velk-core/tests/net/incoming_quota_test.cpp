// Who may take the pool's slots: incoming links, direct or through a relay,
// are held to a quota per source and make room by closing the oldest
// unfinished one; slots kept for this core's own dials stay free for them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "test_support.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/net/connection_pool.h"

using namespace velk_test;

namespace {

class IncomingQuota : public ::testing::Test {
 protected:
  void SetUp() override {
    velk_event_queue_reset();
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  }
  void TearDown() override {
    for (int fd : peers) ::close(fd);
  }

  // A direct connection accepted from 10.0.<source>.1 (a socket pair stands
  // in for the TCP socket).
  velk_tcp_pool::accept_result accept_from(int source) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    peers.push_back(pair[1]);
    auto result = pool->accept(pair[0], htonl(0x0A000001u | static_cast<uint32_t>(source) << 8), 1000);
    if (result != velk_tcp_pool::accept_result::accepted) ::close(pair[0]);
    return result;
  }

  // A session that the relay at 127.0.0.1:<port> asked for, as it is once
  // it has sent its session hello (joined to a dialler) and waits for the
  // dialler's hello. With `joined` false it is still connecting to the relay.
  velk_connection* relay_session(uint16_t relay_port, bool joined = true) {
    static const uint8_t session[10] = {};
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::vector<uint32_t> before = cids();
    if (!pool->open_relay_session(session, loopback, relay_port)) return nullptr;
    for (int i = 0; i < kVelkPoolSize; ++i) {
      velk_connection* c = pool->slot(i);
      if (c->context_state == VELK_CTX_FREE || std::find(before.begin(), before.end(), c->cid) != before.end()) continue;
      c->transport_state = joined ? VELK_TS_SERVER_WAIT_INITIAL : VELK_TS_CONNECTING;
      return c;
    }
    return nullptr;
  }

  std::vector<uint32_t> cids() {
    std::vector<uint32_t> out;
    for (int i = 0; i < kVelkPoolSize; ++i) {
      if (pool->slot(i)->context_state != VELK_CTX_FREE) out.push_back(pool->slot(i)->cid);
    }
    return out;
  }
  int taken() { return static_cast<int>(cids().size()); }
  bool alive(uint32_t cid) {
    auto now = cids();
    return std::find(now.begin(), now.end(), cid) != now.end();
  }

  log_capture log;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
  std::vector<int> peers;
  uint8_t us[32] = {1};
  uint8_t them[32] = {2};
};

// A relay's sessions are one source: past its quota a new session closes
// the oldest rather than being refused (the newest may be honest).
TEST_F(IncomingQuota, SessionsOfOneRelayMakeRoomByClosingTheOldestJoined) {
  // Still connecting to the relay, a session holds no dialler yet: closing
  // it would leave the relay a dialler that no later session serves in turn.
  // It counts all the same.
  velk_connection* connecting = relay_session(1, false);
  ASSERT_NE(connecting, nullptr);
  const uint32_t connecting_cid = connecting->cid;
  std::vector<uint32_t> opened;
  for (int i = 0; i < kVelkMaxUnfinishedPerSource + 3; ++i) {
    velk_connection* c = relay_session(1);
    ASSERT_NE(c, nullptr) << i;
    opened.push_back(c->cid);
  }
  EXPECT_EQ(taken(), kVelkMaxUnfinishedPerSource);
  EXPECT_TRUE(alive(connecting_cid));
  for (size_t i = 0; i < opened.size(); ++i) EXPECT_EQ(alive(opened[i]), i >= 4) << i;
  // Another relay is another source.
  ASSERT_NE(relay_session(2), nullptr);
  EXPECT_EQ(taken(), kVelkMaxUnfinishedPerSource + 1);
  EXPECT_TRUE(log.contains("Too many unfinished sessions from relay 127.0.0.1:1, closing the oldest"));
}

// The relay calls for sessions one "peer waiting" byte at a time, faster
// than they connect: those still on their way count for the relay, so one
// burst cannot take the pool, and the ninth waits rather than closing one.
TEST_F(IncomingQuota, BurstOfRelaySessionsInOneTurnIsHeldToTheQuota) {
  int opened = 0;
  for (int i = 0; i < kVelkPoolSize; ++i) opened += relay_session(1, false) != nullptr ? 1 : 0;
  EXPECT_LE(opened, kVelkMaxUnfinishedPerSource) << "sessions of one relay opened in one turn";
  EXPECT_LE(taken(), kVelkMaxUnfinishedPerSource);
  // The honest contact dialling directly in that window.
  EXPECT_EQ(accept_from(7), velk_tcp_pool::accept_result::accepted);
  // Once they have all reached the relay, a new one closes the oldest.
  int of_relay = 0;
  uint32_t oldest = 0;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection* c = pool->slot(i);
    if (c->context_state == VELK_CTX_FREE || !c->relay_session) continue;
    c->transport_state = VELK_TS_SERVER_WAIT_INITIAL;
    if (of_relay++ == 0) oldest = c->cid;
  }
  EXPECT_LE(of_relay, kVelkMaxUnfinishedPerSource);
  ASSERT_NE(relay_session(1), nullptr);
  EXPECT_FALSE(alive(oldest));
}

// The uid a dialler's hello claims is unchecked: it picks which session
// goes (the oldest of the dialler holding the most), never how many the
// relay holds, however many uids a flood makes up.
TEST_F(IncomingQuota, DiallersClaimingUidsShareTheRelaysQuota) {
  auto hello_from = [&](uint8_t fill) {
    velk_connection* c = relay_session(1);
    EXPECT_NE(c, nullptr);
    std::memset(c->ruid.data(), fill, 32);
    c->protocol_state = VELK_PS_SERVER_DH;  // as the hello leaves it
    return c->cid;
  };
  const uint32_t honest = hello_from(0x01);
  std::vector<uint32_t> flood;
  for (int i = 0; i < kVelkMaxUnfinishedPerSource + 2; ++i) flood.push_back(hello_from(0x11));
  EXPECT_TRUE(alive(honest)) << "one dialler's flood closes its own sessions first";
  EXPECT_EQ(taken(), kVelkMaxUnfinishedPerSource);
  for (int i = 0; i < 3 * kVelkPoolSize; ++i) hello_from(static_cast<uint8_t>(0x20 + i % 200));
  EXPECT_EQ(taken(), kVelkMaxUnfinishedPerSource) << "a fresh uid per session is no new source";
}

// Incoming links, direct or relayed, never take the slots kept for the
// core's own dials; when they reach them the oldest unfinished one goes.
TEST_F(IncomingQuota, OwnDialsKeepSlotsOfTheirOwn) {
  const int incoming = kVelkPoolSize - kVelkOutgoingReserve;
  for (int i = 0; i < incoming; ++i) ASSERT_EQ(accept_from(i), velk_tcp_pool::accept_result::accepted) << i;
  const uint32_t oldest = cids().front();
  EXPECT_EQ(accept_from(incoming), velk_tcp_pool::accept_result::accepted);
  EXPECT_FALSE(alive(oldest));
  ASSERT_NE(relay_session(1), nullptr);
  EXPECT_EQ(taken(), incoming);
  std::vector<velk_connection*> dials;
  for (int i = 0; i < kVelkOutgoingReserve; ++i) {
    velk_connection* c = pool->init_connection(us, them);
    ASSERT_NE(c, nullptr) << i;
    pool->open_direct(c, htonl(INADDR_LOOPBACK), 1);
    dials.push_back(c);
  }
  EXPECT_EQ(taken(), kVelkPoolSize);
  // A dial on its way is not an unfinished incoming link: newcomers close
  // one of those instead.
  EXPECT_EQ(accept_from(incoming + 1), velk_tcp_pool::accept_result::accepted);
  for (velk_connection* c : dials) EXPECT_EQ(c->context_state, VELK_CTX_IN_MAKING);

  // Nothing unfinished to close: incoming links are refused, not queued.
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection* c = pool->slot(i);
    if (!c->outgoing) c->protocol_state = VELK_PS_VELK_RUNNING;
  }
  EXPECT_EQ(accept_from(200), velk_tcp_pool::accept_result::pool_full);
  EXPECT_EQ(relay_session(1), nullptr);
}

// A relay's sessions come from the relay's address: they do not use up the
// quota of direct links from that address.
TEST_F(IncomingQuota, RelaySessionsDoNotCountAgainstDirectLinksFromTheRelaysAddress) {
  for (int i = 0; i < kVelkMaxUnfinishedPerSource; ++i) ASSERT_NE(relay_session(1), nullptr);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  peers.push_back(pair[1]);
  EXPECT_EQ(pool->accept(pair[0], htonl(INADDR_LOOPBACK), 1000), velk_tcp_pool::accept_result::accepted);
}

}  // namespace
