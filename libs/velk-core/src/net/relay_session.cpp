// Session connections to a relay: opened at the relay's call, they start
// with the session hello and then carry an ordinary link with this core in
// the server role.
#include <cstring>
#include <map>

#include "velk/core/duplicate_rule.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/relay/relay_format.h"

namespace {

// Every unfinished session of the relay at ip:port, from the moment it is
// opened, whoever its dialler claims to be.
bool session_of_relay(const velk_connection& c, uint32_t ip, uint16_t port) {
  return c.relay_session && c.remote_address == ip && c.remote_port == port;
}

}  // namespace

bool velk_tcp_pool::relay_session_joined(const velk_connection& c) {
  return c.relay_session && c.transport_state != VELK_TS_CONNECTING &&
         c.transport_state != VELK_TS_RELAY_CLIENT_SEND_SESSION_ID;
}

velk_connection* velk_tcp_pool::relay_session_to_close(uint32_t ip, uint16_t port) {
  // The uid a hello claims is not checked yet, so it only chooses which
  // session goes: the oldest of the dialler holding the most (sessions that
  // have not named one yet share the zero uid). The relay's total stays
  // within its quota whatever the diallers claim.
  std::map<velk_id32, int> held;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection& c = slots_[i];
    if (unfinished_incoming(c) && session_of_relay(c, ip, port) && relay_session_joined(c)) ++held[c.ruid];
  }
  int most = 0;
  for (const auto& [uid, n] : held) most = n > most ? n : most;
  return oldest_unfinished([ip, port, &held, most](const velk_connection& c) {
    auto it = held.find(c.ruid);
    return session_of_relay(c, ip, port) && it != held.end() && it->second == most;
  });
}

bool velk_tcp_pool::open_relay_session(const uint8_t session_id[10], const uint8_t address[4], uint16_t port) {
  uint32_t ip = 0;
  std::memcpy(&ip, address, 4);  // network byte order, as parsed
  if (count_unfinished([ip, port](const velk_connection& c) { return session_of_relay(c, ip, port); }) >=
      kVelkMaxUnfinishedPerSource) {
    velk_connection* oldest = relay_session_to_close(ip, port);
    // All still on their way to the relay: none holds a dialler yet, and
    // closing one would join every later session to an older dialler. The
    // caller asks again once one has joined.
    if (oldest == nullptr) return false;
    if (relay_source_log_.should_log()) {
      velk_log("Too many unfinished sessions from relay %u.%u.%u.%u:%u, closing the oldest (#%llu)", address[0],
               address[1], address[2], address[3], port, static_cast<unsigned long long>(relay_source_log_.count()));
    }
    close(oldest);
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
