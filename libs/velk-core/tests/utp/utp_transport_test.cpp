// Connections over uTP: a direct uTP connection that arrives on a path which
// already has a socket becomes an incoming connection of the pool, whose send
// function writes to uTP; the end of the stream releases it and closes its
// socket; a connection whose socket is gone gets -1 from its send function
// and loses it.
#include <cstring>

#include "utp_fixture.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/utp/utp_transport.h"

namespace {

using namespace velk_utp_test;

class UtpTransport : public UtpPool {};

// What the dialling side's second socket receives.
struct Collected {
  std::string bytes;
  bool connected = false;
};

TEST_F(UtpTransport, DirectConnectionIsServedByThePool) {
  Side a, b;
  auto connections = std::make_unique<velk_tcp_pool>(&b.core);
  velk_tcp_pool* pool = connections.get();
  b.core.services.pool = std::move(connections);
  velk_utp_attach_connections(&b.core);
  link(a, b);

  // The path's own stream first.
  a.socket = a.pool->connect_over_ice(a.agent);
  ASSERT_NE(a.socket, nullptr);
  a.pool->set_callbacks(a.socket, socket_callbacks(), &a);
  ASSERT_TRUE(serve(a, b, [&] { return a.connected && b.socket != nullptr; })) << g_log;

  // A second connection request on the same path reaches b's uTP through
  // the path's socket: b takes it as a direct connection.
  Collected got;
  velk_utp_socket* direct = a.pool->connect_over_ice(a.agent);
  ASSERT_NE(direct, nullptr);
  velk_utp_socket_callbacks cb;
  cb.on_connect = [](velk_utp_socket*, void* ctx) { static_cast<Collected*>(ctx)->connected = true; };
  cb.on_read = [](velk_utp_socket*, const uint8_t* d, size_t n, void* ctx) {
    static_cast<Collected*>(ctx)->bytes.append(reinterpret_cast<const char*>(d), n);
  };
  a.pool->set_callbacks(direct, cb, &got);
  a.route_to = direct;
  g_log.clear();
  ASSERT_TRUE(serve(a, b, [&] { return got.connected; })) << g_log;
  EXPECT_NE(g_log.find("uTP: accepting incoming direct (non-ICE) Velk connection from 127.0.1." +
                       std::to_string(b.agent->slot) + ":" + std::to_string(20000 + b.agent->slot)),
            std::string::npos)
      << g_log;

  velk_connection* conn = pool->slot(0);
  ASSERT_EQ(conn->context_state, VELK_CTX_IN_MAKING);
  EXPECT_EQ(conn->transport_kind, VELK_TRANSPORT_UTP);
  EXPECT_FALSE(conn->outgoing);
  EXPECT_EQ(conn->transport_state, VELK_TS_SERVER_WAIT_INITIAL);
  EXPECT_EQ(conn->send, velk_write_to_utp);
  ASSERT_NE(conn->utp_handle, nullptr);
  EXPECT_EQ(conn->utp_handle->agent, nullptr);  // not an ICE path's own socket
  EXPECT_EQ(conn->remote_port, 20000 + b.agent->slot);

  // Bytes in go to the connection's ring (a hello still incomplete waits
  // there); bytes out go through its send function.
  const uint8_t partial_hello[] = {'V', '.'};
  ASSERT_EQ(a.pool->write(direct, partial_hello, sizeof partial_hello), 2);
  ASSERT_TRUE(serve(a, b, [&] { return conn->bytes_in == 2; })) << g_log;
  EXPECT_EQ(conn->context_state, VELK_CTX_IN_MAKING);
  const char reply[] = "over utp";
  EXPECT_EQ(conn->send(conn, reinterpret_cast<const uint8_t*>(reply), 8), 8);
  ASSERT_TRUE(serve(a, b, [&] { return got.bytes == "over utp"; })) << got.bytes;

  // The end of the stream ends the connection, and its socket ends its own
  // stream in turn: both sides' sockets go, none is left holding a slot.
  velk_utp_socket* served = conn->utp_handle;
  a.pool->close_socket(direct);
  ASSERT_TRUE(serve(a, b, [&] { return conn->context_state == VELK_CTX_FREE; })) << g_log;
  EXPECT_EQ(conn->utp_handle, nullptr);
  ASSERT_TRUE(serve(a, b, [&] { return !a.pool->is_pool_socket(direct) && !b.pool->is_pool_socket(served); }))
      << g_log;
  EXPECT_TRUE(a.pool->is_pool_socket(a.socket)) << "the path's own stream stays";
  EXPECT_TRUE(b.pool->is_pool_socket(b.socket));
}

TEST_F(UtpTransport, SendFailsOnceTheSocketIsGone) {
  Side b;
  velk_connection conn;
  conn.core = &b.core;
  conn.send = velk_write_to_utp;
  const uint8_t byte = 1;
  EXPECT_EQ(velk_write_to_utp(&conn, &byte, 1), -1);
  EXPECT_EQ(conn.send, nullptr);
  EXPECT_NE(g_log.find("write_to_utp: no utp_sock — transport gone, closing"), std::string::npos) << g_log;

  // A socket that exists but is not connected yet takes nothing: output waits.
  uint8_t luid[32] = {1}, ruid[32] = {2};
  velk_ice_agent* agent = b.ice->create_agent(luid, ruid, true);
  conn.utp_handle = b.pool->connect_over_ice(agent);
  conn.send = velk_write_to_utp;
  EXPECT_EQ(velk_write_to_utp(&conn, &byte, 1), 0);
  EXPECT_TRUE(conn.output_blocked);
  EXPECT_EQ(conn.send, velk_write_to_utp);

  // After an error the socket is dead.
  conn.utp_handle->state = VELK_UTP_ERROR;
  g_log.clear();
  EXPECT_EQ(velk_write_to_utp(&conn, &byte, 1), -1);
  EXPECT_EQ(conn.send, nullptr);
  EXPECT_NE(g_log.find("write_to_utp: socket dead"), std::string::npos) << g_log;
}

}  // namespace
