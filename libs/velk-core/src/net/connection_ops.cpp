/*
 * Answers the RPC requests that inspect and steer the pool of peer connections: two listings,
 * closing one slot or all of them, dialling a host, running connection maintenance, and naming the
 * services a peer announced. Handlers check the arguments they use, reach the core's pool through
 * the request, and reply with an ack or with an error code and text. Both listings share one loop
 * over the slots, whose callback writes or skips a row. The pool may be absent: listings are then
 * empty, closes and dials are acknowledged without effect, and the service lookup finds no
 * connection.
 */
#include "velk/core/net/connection_ops.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../ops/op_support.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/net/connection_pool.h"

namespace velk_net_ops {

using namespace velk_ops;

namespace {

// Byte limit for a whole encoded listing. A listing whose writer finishes with length 0 is
// answered with an error, not with a shortened array.
constexpr size_t kListLimit = 16384;

// Null while the core runs without a connection pool.
velk_tcp_pool* pool_of(const velk_rpc_server_req* req) {
  // The cast gives null for an empty pointer and for a pool of another class alike, so callers
  // need one null test.
  return dynamic_cast<velk_tcp_pool*>(core_of(req)->services.pool.get());
}

const char* transport_state_name(uint32_t s) {
  // Indexed by the state number, so the order here must follow the numbering of the states: a name
  // inserted in the middle shifts every later one.
  static const char* const names[] = {"initial", "wait_frame_len", "wait_payload", "server_wait_initial",
                                      "relay_client_send_session_id", "connecting"};
  // With six names, state 5 gives "connecting", while 6 and above give "unknown" instead of
  // reading past the table.
  return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

const char* protocol_state_name(uint32_t s) {
  // Ten names for states 0 to 9, under the same ordering rule as the transport table.
  static const char* const names[] = {"initial",
                                      "dh",
                                      "id_verify_send_client_hash",
                                      "id_verify_server_hash",
                                      "velk_handshake",
                                      "velk_running",
                                      "server_dh",
                                      "server_verify_client_hash",
                                      "server_velk_send_handshake",
                                      "server_velk_handshake_read_reply"};
  return s < sizeof names / sizeof names[0] ? names[s] : "unknown";
}

const char* context_state_name(uint32_t s) {
  // Free slots do not get here, because pool->at returns null for them and the row loop skips
  // those.
  switch (s) {
    case VELK_CTX_IN_MAKING: return "in_making";
    case VELK_CTX_CONNECTED: return "connected";
    case VELK_CTX_CLOSING: return "closing";
    default: return "unknown";
  }
}

// Counters are shown as signed 32-bit values.
int32_t as_int(uint32_t value) { return static_cast<int32_t>(value); }

void send_list(velk_rpc_server_req* req, velk_cbor_writer* w) {
  size_t n = velk_cbor_writer_finish(w);
  if (n == 0) {
    velk_rpc_server_error(req, 303, "Failed writing response.");
    return;
  }
  velk_rpc_server_send_ack(req, velk_cbor_writer_buffer(w), n);
}

// Answers with an array built by `write_row(w, cid, connection, now)` for
// each occupied pool slot (none without a pool).
template <typename WriteRow>
void send_connection_rows(velk_rpc_server_req* req, WriteRow write_row) {
  // Must outlive send_list, which sends straight from this memory through the writer.
  std::vector<uint8_t> buffer(kListLimit);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  velk_tcp_pool* pool = pool_of(req);
  // Read once, so the ages in all rows refer to the same instant.
  uint32_t now = velk_core_time(core_of(req));
  for (int i = 0; pool != nullptr && i < pool->size(); ++i) {
    const velk_connection* c = pool->at(i);
    if (c == nullptr) continue;
    // The row gets the slot index, not the connection's own running cid, because
    // connection_disconnect takes a slot index.
    write_row(&w, i, c, now);
  }
  send_list(req, &w);
}

}  // namespace

void connection_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  send_connection_rows(req, [](velk_cbor_writer* w, int i, const velk_connection* c,
                               uint32_t now) {
    // Links still in their handshake are left out here; connection_pool lists them.
    if (c->protocol_state != VELK_PS_VELK_RUNNING) return;
    const uint8_t* ip = reinterpret_cast<const uint8_t*>(&c->remote_address);
    char remote[32];
    snprintf(remote, sizeof remote, "%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], c->remote_port);
    // With 1000 bytes pending and 300 written, 700 are unsent. The comparison keeps the unsigned
    // subtraction from wrapping.
    size_t unsent = c->pending.size() > c->pending_written ? c->pending.size() - c->pending_written : 0;
    velk_cbor_open_map_item(w);
    velk_cbor_append_int(w, "cid", i);
    velk_cbor_append_bytes(w, "luid", c->luid.data(), 32);
    velk_cbor_append_bytes(w, "ruid", c->ruid.data(), 32);
    velk_cbor_append_bytes(w, "rhid", c->rhid.data(), 32);
    velk_cbor_append_bool(w, "outgoing", c->outgoing);
    velk_cbor_append_bool(w, "relay", c->via_relay);
    velk_cbor_append_string(w, "transport", c->transport_kind == VELK_TRANSPORT_UTP ? "utp" : "tcp");
    velk_cbor_append_string(w, "remoteAddress", remote);
    velk_cbor_append_int(w, "age", as_int(now - c->created));
    velk_cbor_append_int(w, "bytesIn", as_int(c->bytes_in));
    velk_cbor_append_int(w, "bytesOut", as_int(c->bytes_out));
    velk_cbor_append_string(w, "transportState", transport_state_name(c->transport_state));
    velk_cbor_append_string(w, "protocolState", protocol_state_name(c->protocol_state));
    velk_cbor_append_bool(w, "eagain", c->output_blocked);
    velk_cbor_append_int(w, "outBufferPending", as_int(static_cast<uint32_t>(unsent)));
    velk_cbor_append_bool(w, "sendNull", c->send == nullptr);
    velk_cbor_append_int(w, "idleInput", as_int(now - c->last_input));
    // A last_ping of 0 counts as no ping yet and shows as -1; otherwise, at time 500 a ping sent
    // at 470 shows as 30.
    velk_cbor_append_int(w, "ageSinceLastPing", c->last_ping == 0 ? -1 : as_int(now - c->last_ping));
    velk_cbor_close_map(w);
  });
}

void connection_pool(velk_rpc_server_req* req, const uint8_t*, size_t) {
  send_connection_rows(req, [](velk_cbor_writer* w, int i, const velk_connection* c,
                               uint32_t now) {
    velk_cbor_open_map_item(w);
    velk_cbor_append_int(w, "cid", i);
    velk_cbor_append_string(w, "state", context_state_name(c->context_state));
    velk_cbor_append_bytes(w, "luid", c->luid.data(), 32);
    velk_cbor_append_bytes(w, "ruid", c->ruid.data(), 32);
    velk_cbor_append_bool(w, "outgoing", c->outgoing);
    velk_cbor_append_bool(w, "relay", c->via_relay);
    velk_cbor_append_int(w, "idle", as_int(now - c->last_input));
    velk_cbor_close_map(w);
  });
}

void connection_disconnect(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  auto index = arg_int(args, length, 0);
  // Tested before the cast to int below. 5000000000 fails here with 343, while -1 passes and gets
  // 344 from the slot range check.
  if (!index || *index < INT32_MIN || *index > INT32_MAX) {
    velk_rpc_server_error(req, 343, "Invalid argument. Int index required.");
    return;
  }
  if (*index < 0 || *index >= kVelkPoolSize) {
    velk_rpc_server_error(req, 344, "Invalid connection index");
    return;
  }
  // Closing a free slot does nothing, so a repeated request is acknowledged just like the first.
  if (velk_tcp_pool* pool = pool_of(req)) pool->close(pool->slot(static_cast<int>(*index)));
  ack_bool(req, true);
}

void connection_connect(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t luid[32], ruid[32], rhid[32];
  if (!arg_id(args, length, 0, luid)) {
    velk_rpc_server_error(req, 343, "Invalid argument. luid (Buffer of VELK_ID_LEN) required.");
    return;
  }
  if (!arg_id(args, length, 1, ruid)) {
    velk_rpc_server_error(req, 343, "Invalid argument. ruid (Buffer of VELK_ID_LEN) required.");
    return;
  }
  // The host id is optional: a wrong size is refused, and any other state but ok counts as not
  // given, so the dial gets null.
  arg_state rhid_state = arg_bytes(args, length, 2, rhid, 32);
  bool has_rhid = rhid_state == arg_state::ok;
  if (rhid_state == arg_state::wrong_size) {
    velk_rpc_server_error(req, 343, "Invalid argument. rhid must be Buffer of VELK_WHID_LEN.");
    return;
  }
  velk_tcp_pool* pool = pool_of(req);
  int attempts = pool != nullptr ? pool->connect(luid, ruid, has_rhid ? rhid : nullptr) : 0;
  // Room enough for the reply: the key takes 9 bytes, a 32-bit integer at most 5, and the rest is
  // left for the map's framing.
  uint8_t buffer[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_int(&w, "attempts", attempts);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_rpc_server_error(req, 344, "Failed writing response.");
    return;
  }
  velk_rpc_server_send_ack(req, buffer, n);
}

void connection_check(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_core_maintain_connections(core_of(req));
  ack_bool(req, true);
}

void connection_disconnect_all(velk_rpc_server_req* req, const uint8_t*, size_t) {
  if (velk_tcp_pool* pool = pool_of(req)) pool->close_all();
  ack_bool(req, true);
}

// The services the peer announced on the most recent connection of a host.
void connection_apps(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  auto host = arg(args, length, 0);
  if (!host || !velk_walk::is(*host, velk_walk::Major::Map)) {
    velk_rpc_server_error(req, 307, "Argument 0 not object.");
    return;
  }
  uint8_t ids[3][32];
  const char* names[3] = {"luid", "ruid", "rhid"};
  // All three ids are required here, unlike in connection_connect, and the error text names the
  // first one that fails.
  for (int i = 0; i < 3; ++i) {
    auto v = velk_walk::get(*host, names[i]);
    auto b = v ? velk_walk::bytes(*v) : std::nullopt;
    if (!b) {
      velk_rpc_server_error(req, 307, (std::string("Argument ") + names[i] + " not Buffer.").c_str());
      return;
    }
    if (b->size() != 32) {
      velk_rpc_server_error(req, 307, (std::string("Argument ") + names[i] + " not Buffer(32).").c_str());
      return;
    }
    std::memcpy(ids[i], b->data(), 32);
  }
  velk_tcp_pool* pool = pool_of(req);
  const velk_connection* conn = pool != nullptr ? pool->find_latest(ids[0], ids[1], ids[2]) : nullptr;
  if (conn == nullptr) {
    velk_rpc_server_error(req, 39, "Connection not found.");
    return;
  }
  std::vector<uint8_t> buffer(kListLimit);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (const velk_remote_service& s : conn->remote_services) {
    // The name is copied and its last byte set to zero, so a name that fills the whole field still
    // ends; it loses its final byte.
    char name[sizeof s.name];
    std::memcpy(name, s.name, sizeof name);
    name[sizeof name - 1] = '\0';
    velk_cbor_open_map_item(&w);
    velk_cbor_append_string(&w, "name", name);
    velk_cbor_append_bytes(&w, "rsid", s.rsid, 32);
    // A service holds one protocol, sent as an array with a single element.
    velk_cbor_open_array(&w, "protocols");
    velk_cbor_append_text_item(&w, s.protocol);
    velk_cbor_close_array(&w);
    velk_cbor_close_map(&w);
  }
  ack_writer(req, &w, 344, "Failed writing response.");
}

}  // namespace velk_net_ops
