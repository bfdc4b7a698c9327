// Session connections to a relay: opened at the relay's call, they start
// with the session hello and then carry an ordinary link with this core in
// the server role.
#include <cstring>

#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/relay/relay_format.h"

namespace {

// The relay's sessions whose dialler has not said who it is yet.
bool unnamed_from(const velk_connection& c, uint32_t ip, uint16_t port) {
  return c.relay_session && c.remote_address == ip && c.remote_port == port && c.protocol_state == VELK_PS_INITIAL;
}

}  // namespace

bool velk_tcp_pool::open_relay_session(const uint8_t session_id[10], const uint8_t address[4], uint16_t port) {
  uint32_t ip = 0;
  std::memcpy(&ip, address, 4);  // network byte order, as parsed
  auto unnamed = [ip, port](const velk_connection& c) { return unnamed_from(c, ip, port); };
  if (count_unfinished(unnamed) >= kVelkMaxUnfinishedPerSource) {
    if (relay_source_log_.should_log()) {
      velk_log("Too many unfinished sessions from relay %u.%u.%u.%u:%u, closing the oldest (#%llu)", address[0],
               address[1], address[2], address[3], port, static_cast<unsigned long long>(relay_source_log_.count()));
    }
    evict_oldest(unnamed);
  }
  if (!room_for_incoming()) return false;
  // The identities are learned from the dialler's hello.
  static const uint8_t unknown[32] = {};
  velk_connection* conn = init_connection(unknown, unknown);
  if (conn == nullptr) return false;
  conn->via_relay = true;
  conn->relay_session = true;
  std::memcpy(conn->relay_session_id.data(), session_id, velk_relay::kSessionIdSize);
  open_connection(conn, ip, port);
  return true;
}

void velk_tcp_pool::hello_received(velk_connection* conn) {
  if (!conn->relay_session) return;
  const uint32_t ip = conn->remote_address;
  const uint16_t port = conn->remote_port;
  auto same_dialler = [conn, ip, port](const velk_connection& c) {
    return &c != conn && c.relay_session && c.remote_address == ip && c.remote_port == port &&
           c.protocol_state != VELK_PS_INITIAL && c.ruid == conn->ruid;
  };
  if (count_unfinished(same_dialler) < kVelkMaxUnfinishedPerSource) return;
  if (relay_source_log_.should_log()) {
    const auto* a = reinterpret_cast<const uint8_t*>(&ip);
    velk_log("Too many unfinished sessions from one dialler at relay %u.%u.%u.%u:%u, closing the oldest (#%llu)", a[0],
             a[1], a[2], a[3], port, static_cast<unsigned long long>(relay_source_log_.count()));
  }
  evict_oldest(same_dialler);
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
