// The uTP pool and the ICE agents in-process: two cores' pools joined by real
// ICE agents on loopback, the stand-in addresses, the pool limits and the
// utp.list rows.
#include "cbor_diag.h"
#include "utp_fixture.h"
#include "velk/core/ice/ice_utp_ops.h"

namespace {

using namespace velk_utp_test;

std::string utp_rows(const velk_utp_pool* pool, uint32_t now) {
  std::vector<uint8_t> buffer(16384);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  velk_ice_ops::write_utp_rows(&w, pool, now);
  size_t n = velk_cbor_writer_finish(&w);
  return velk_test::cbor_diag::of(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)));
}

TEST_F(UtpPool, StreamRunsOverAnIcePathUnderStandInAddresses) {
  Side a, b;
  link(a, b);
  a.core.seconds = 100;
  a.socket = a.pool->connect_over_ice(a.agent);
  ASSERT_NE(a.socket, nullptr);
  a.pool->set_callbacks(a.socket, socket_callbacks(), &a);
  ASSERT_TRUE(serve(a, b, [&] { return a.connected && b.socket != nullptr; })) << g_log;

  // The outgoing socket in slot 0 knows its peer as 127.0.0.1:10000; the
  // accepted one as 127.0.1.j:(20000 + j) of the agent slot j it came on.
  EXPECT_EQ(peer_text(a.socket), "127.0.0.1:10000");
  EXPECT_EQ(peer_text(b.socket), "127.0.1." + std::to_string(b.agent->slot) + ":" + std::to_string(20000 + b.agent->slot));
  EXPECT_EQ(b.socket->agent, b.agent);
  EXPECT_EQ(b.socket->state, VELK_UTP_CONNECTED);

  constexpr uint64_t kBytes = 2 << 20;
  std::vector<uint8_t> chunk(16 * 1024);
  uint64_t sent = 0;
  ASSERT_TRUE(serve(a, b, [&] {
    while (sent < kBytes) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), kBytes - sent));
      for (size_t i = 0; i < n; ++i) chunk[i] = pattern(sent + i);
      long taken = a.pool->write(a.socket, chunk.data(), n);
      if (taken <= 0) break;
      sent += static_cast<uint64_t>(taken);
    }
    return b.received == kBytes;
  })) << "received " << b.received;
  EXPECT_EQ(b.first_bad, UINT64_MAX);
  EXPECT_EQ(a.socket->bytes_sent, kBytes);
  EXPECT_EQ(b.socket->bytes_received, kBytes);
  EXPECT_EQ(utp_rows(a.pool, 107),
            R"([{"slot": 0, "state": "connected", "hasLibutp": true, "hasIceAgent": true, "bytesSent": 2097152, )"
            R"("bytesRecv": 0, "age": 7}])");

  // Closing ends the stream on the other side. The closing socket waits for
  // the peer to end its stream too; once it has, and the ends were
  // acknowledged both ways, the library lets go of both sockets, their slots
  // are free and the owners were told.
  a.pool->close_socket(a.socket);
  EXPECT_EQ(a.socket->state, VELK_UTP_CLOSING);
  a.pool->close_socket(a.socket);  // a second close issues nothing more
  ASSERT_TRUE(serve(a, b, [&] { return b.closed; })) << g_log;
  EXPECT_EQ(b.socket->state, VELK_UTP_CLOSING);
  serve(a, b, [&] { return a.forgotten == 1; }, std::chrono::seconds(1));
  EXPECT_EQ(a.forgotten, 0) << "gone before the peer ended its stream";
  b.pool->close_socket(b.socket);
  ASSERT_TRUE(serve(a, b, [&] { return a.forgotten == 1 && b.forgotten == 1; })) << g_log;
  EXPECT_FALSE(a.pool->is_pool_socket(a.socket));
  EXPECT_FALSE(b.pool->is_pool_socket(b.socket));
  EXPECT_EQ(utp_rows(a.pool, 0), "[]");
  g_log.clear();
  a.pool->close_socket(a.socket);  // stale: only logged
  EXPECT_NE(g_log.find("uTP: close on non-pool/freed socket"), std::string::npos) << g_log;
}

// A session that goes away closes its path's sockets and destroys the
// agent. Nothing can answer a FIN sent after that, so neither side may hold
// its slot while the FIN waits out its retransmissions (about 90 s).
TEST_F(UtpPool, TearingDownAPathFreesTheSocketsOnBothSidesAtOnce) {
  Side a, b;
  link(a, b);
  a.socket = a.pool->connect_over_ice(a.agent);
  ASSERT_NE(a.socket, nullptr);
  a.pool->set_callbacks(a.socket, socket_callbacks(), &a);
  ASSERT_TRUE(serve(a, b, [&] { return a.connected && b.socket != nullptr; })) << g_log;

  a.pool->close_for_agent(a.agent);
  a.ice->destroy_agent(a.agent);
  EXPECT_EQ(a.forgotten, 1);
  EXPECT_FALSE(a.pool->is_pool_socket(a.socket));
  // The FIN went out before the path was gone: the far side hears the end.
  ASSERT_TRUE(serve(a, b, [&] { return b.closed; })) << g_log;

  // Its own FIN now has nowhere to go.
  b.pool->close_for_agent(b.agent);
  b.ice->destroy_agent(b.agent);
  EXPECT_EQ(b.forgotten, 1);
  EXPECT_FALSE(b.pool->is_pool_socket(b.socket));
  EXPECT_EQ(utp_rows(a.pool, 0), "[]");
  EXPECT_EQ(utp_rows(b.pool, 0), "[]");
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  serve(a, b, [&] { return std::chrono::steady_clock::now() >= until; });
  EXPECT_EQ(g_log.find("uTP: ICE address but no matching socket"), std::string::npos) << g_log;
}

TEST_F(UtpPool, PoolsRefuseBeyondTheirSlots) {
  Side a;
  uint8_t luid[32] = {1}, ruid[32] = {2};
  std::vector<velk_ice_agent*> agents;
  for (int i = 0; i < kVelkIceAgents; ++i) agents.push_back(a.ice->create_agent(luid, ruid, true));
  for (velk_ice_agent* agent : agents) ASSERT_NE(agent, nullptr);
  EXPECT_EQ(a.ice->create_agent(luid, ruid, true), nullptr);
  EXPECT_NE(g_log.find("velk_ice: Agent pool exhausted"), std::string::npos) << g_log;
  // Not connected: nothing can be sent on the path yet.
  uint8_t byte = 0;
  EXPECT_EQ(a.ice->send(agents[0], &byte, 1), -1);

  // Connection requests on a path that is not up yet still take a slot each.
  for (int i = 0; i < kVelkUtpSockets; ++i) {
    velk_utp_socket* s = a.pool->connect_over_ice(agents[0]);
    ASSERT_NE(s, nullptr) << i;
    EXPECT_EQ(s->state, VELK_UTP_CONNECTING);
  }
  g_log.clear();
  EXPECT_EQ(a.pool->connect_over_ice(agents[0]), nullptr);
  EXPECT_NE(g_log.find("uTP: No free sockets in pool"), std::string::npos) << g_log;
  EXPECT_NE(utp_rows(a.pool, 0).find(R"({"slot": 31, "state": "connecting", "hasLibutp": true, "hasIceAgent": true)"),
            std::string::npos);

  // Closing every socket of the agent unbinds them from it.
  a.pool->close_for_agent(agents[0]);
  for (int i = 0; i < kVelkUtpSockets; ++i) {
    const velk_utp_socket* s = a.pool->slot(i);
    if (!s->in_use) continue;
    EXPECT_EQ(s->agent, nullptr);
    EXPECT_TRUE(s->close_requested);
  }
  a.ice->destroy_agent(agents[3]);
  EXPECT_NE(a.ice->create_agent(luid, ruid, false), nullptr);
}

}  // namespace

namespace {

std::string ice_rows(const std::vector<velk_ice_session_view>& sessions, uint32_t now) {
  std::vector<uint8_t> buffer(16384);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  velk_ice_ops::write_ice_rows(&w, sessions, now);
  size_t n = velk_cbor_writer_finish(&w);
  return velk_test::cbor_diag::of(std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(n)));
}

// Ages count from the session's start and its swap start; a swap that has
// not started shows -1; counters are shown as signed 32-bit values.
TEST(IceRows, AgesAndCounters) {
  velk_ice_session_view waiting;
  waiting.slot = 2;
  waiting.state = "GATHERING";
  waiting.upgrade_state = "none";
  waiting.luid.fill(1);
  waiting.ruid.fill(2);
  waiting.initiator = true;
  waiting.has_relay_conn = true;
  waiting.start = 95;
  velk_ice_session_view swapping = waiting;
  swapping.slot = 5;
  swapping.state = "CONNECTED";
  swapping.upgrade_state = "sent_upgrade";
  swapping.has_utp_socket = true;
  swapping.retry_count = 1;
  swapping.swap_start = 99;
  swapping.pending_utp_bytes = 0x80000000u;
  std::string rows = ice_rows({waiting, swapping}, 100);
  std::string ones(64, '1'), twos(64, '2');
  for (size_t i = 0; i < 64; i += 2) ones[i] = '0', twos[i] = '0';
  EXPECT_EQ(rows, R"([{"slot": 2, "state": "GATHERING", "upgradeState": "none", "luid": h')" + ones +
                      R"(', "ruid": h')" + twos +
                      R"(', "initiator": true, "outgoingSwapped": false, "incomingSwapped": false, )"
                      R"("hasUtpSocket": false, "hasRelayConn": true, "awaitingUtpAccept": false, "pendingClose": false, )"
                      R"("retryCount": 0, "age": 5, "upgradeAge": -1, "pendingUtpBytes": 0}, )"
                      R"({"slot": 5, "state": "CONNECTED", "upgradeState": "sent_upgrade", "luid": h')" + ones +
                      R"(', "ruid": h')" + twos +
                      R"(', "initiator": true, "outgoingSwapped": false, "incomingSwapped": false, )"
                      R"("hasUtpSocket": true, "hasRelayConn": true, "awaitingUtpAccept": false, "pendingClose": false, )"
                      R"("retryCount": 1, "age": 5, "upgradeAge": 1, "pendingUtpBytes": -2147483648}])");
}

}  // namespace
