/*
 * Answers two RPC requests with CBOR lists of the core's ICE sessions and uTP sockets. Each
 * handler passes a row callback to send_rows, which owns the buffer, opens the root array, reads
 * the clock and sends the reply. The callbacks only append one map per session or socket, and
 * neither handler looks at the request body.
 */
#include "velk/core/ice/ice_utp_ops.h"

#include "../ops/op_support.h"
#include "velk/core/core.h"
#include "velk/core/timers.h"
#include "velk/core/utp/utp_pool.h"

namespace velk_ice_ops {

using namespace velk_ops;

namespace {

// Bytes set aside for a whole reply; the writer gets a buffer of this fixed size.
constexpr size_t kListLimit = 16384;

// Integers are shown as signed 32-bit values.
int32_t as_int(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// The clock is read once and handed to the callback, so the ages in one reply are all measured
// against the same moment.
template <typename WriteRows>
void send_rows(velk_rpc_server_req* req, WriteRows write_rows) {
  std::vector<uint8_t> buffer(kListLimit);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  write_rows(&w, core_of(req), velk_core_time(core_of(req)));
  ack_writer(req, &w, 303, "Failed writing response.");
}

}  // namespace

void write_ice_rows(velk_cbor_writer* w, const std::vector<velk_ice_session_view>& sessions, uint32_t now) {
  for (const velk_ice_session_view& s : sessions) {
    velk_cbor_open_map_item(w);
    velk_cbor_append_int(w, "slot", s.slot);
    velk_cbor_append_string(w, "state", s.state);
    velk_cbor_append_string(w, "upgradeState", s.upgrade_state);
    velk_cbor_append_bytes(w, "luid", s.luid.data(), 32);
    velk_cbor_append_bytes(w, "ruid", s.ruid.data(), 32);
    velk_cbor_append_bool(w, "initiator", s.initiator);
    velk_cbor_append_bool(w, "outgoingSwapped", s.outgoing_swapped);
    velk_cbor_append_bool(w, "incomingSwapped", s.incoming_swapped);
    velk_cbor_append_bool(w, "hasUtpSocket", s.has_utp_socket);
    velk_cbor_append_bool(w, "hasRelayConn", s.has_relay_conn);
    velk_cbor_append_bool(w, "awaitingUtpAccept", s.awaiting_utp_accept);
    velk_cbor_append_bool(w, "pendingClose", s.pending_close);
    velk_cbor_append_int(w, "retryCount", as_int(s.retry_count));
    // Unsigned subtraction survives a wrap of the 32-bit clock: start 4294967290 and now 10 give
    // an age of 16.
    velk_cbor_append_int(w, "age", as_int(now - s.start));
    // A swap_start of 0 means no swap has begun; -1 tells that apart from a swap of age 0.
    velk_cbor_append_int(w, "upgradeAge", s.swap_start == 0 ? -1 : as_int(now - s.swap_start));
    velk_cbor_append_int(w, "pendingUtpBytes", as_int(s.pending_utp_bytes));
    velk_cbor_close_map(w);
  }
}

void write_utp_rows(velk_cbor_writer* w, const velk_utp_pool* pool, uint32_t now) {
  // A null pool ends the loop at once and leaves the array empty.
  for (int i = 0; pool != nullptr && i < kVelkUtpSockets; ++i) {
    const velk_utp_socket* s = pool->slot(i);
    // Free slots are skipped, so a row is identified by its "slot" value and not by its position
    // in the array.
    if (!s->in_use) continue;
    velk_cbor_open_map_item(w);
    velk_cbor_append_int(w, "slot", s->slot);
    velk_cbor_append_string(w, "state", velk_utp_state_name(s->state));
    velk_cbor_append_bool(w, "hasLibutp", s->lib != nullptr);
    velk_cbor_append_bool(w, "hasIceAgent", s->agent != nullptr);
    velk_cbor_append_int(w, "bytesSent", as_int(s->bytes_sent));
    velk_cbor_append_int(w, "bytesRecv", as_int(s->bytes_received));
    velk_cbor_append_int(w, "age", as_int(now - s->created));
    velk_cbor_close_map(w);
  }
}

void ice_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  send_rows(req, [](velk_cbor_writer* w, velk_core* core, uint32_t now) {
    // With ICE off there are no sessions.
    if (core->services.ice->present()) write_ice_rows(w, core->services.upgrade->sessions(), now);
  });
}

void utp_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  send_rows(req, [](velk_cbor_writer* w, velk_core* core, uint32_t now) {
    write_utp_rows(w, velk_utp_pool_of(core), now);
  });
}

}  // namespace velk_ice_ops
