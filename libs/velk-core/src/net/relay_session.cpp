// Session connections to a relay: opened at the relay's call, they start
// with the session hello and then carry an ordinary link with this core in
// the server role.
#include <cstring>

#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/relay/relay_format.h"

bool velk_tcp_pool::open_relay_session(const uint8_t session_id[10], const uint8_t address[4], uint16_t port) {
  // The identities are learned from the dialler's hello.
  static const uint8_t unknown[32] = {};
  velk_connection* conn = init_connection(unknown, unknown);
  if (conn == nullptr) return false;
  conn->via_relay = true;
  conn->relay_session = true;
  std::memcpy(conn->relay_session_id.data(), session_id, velk_relay::kSessionIdSize);
  uint32_t ip = 0;
  std::memcpy(&ip, address, 4);  // network byte order, as parsed
  open_connection(conn, ip, port);
  return true;
}

void velk_relay_session_ready(velk_connection* conn) {
  conn->outgoing = false;
  conn->transport_state = VELK_TS_RELAY_CLIENT_SEND_SESSION_ID;
  velk_core_process_data(conn);
}

void velk_relay_send_session_hello(velk_connection* conn) {
  uint8_t hello[velk_relay::kSessionHelloSize] = {velk_relay::kMagic0, velk_relay::kMagic1, velk_relay::kTypeSession};
  std::memcpy(hello + velk_relay::kSessionHelloId, conn->relay_session_id.data(), velk_relay::kSessionIdSize);
  if (conn->send != nullptr) {
    int taken = conn->send(conn, hello, sizeof hello);
    if (taken > 0) conn->bytes_out += static_cast<uint32_t>(taken);
  }
  conn->transport_state = VELK_TS_SERVER_WAIT_INITIAL;
}
