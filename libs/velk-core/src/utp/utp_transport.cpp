/*
 * Carries Velk connections over uTP sockets. A direct incoming socket gets a connection slot in
 * velk_utp_accept, which links the two: the socket's callbacks receive the connection as context,
 * and the connection holds the socket in utp_handle. Received bytes then flow through on_read into
 * the connection's receive path, and outgoing ones through velk_write_to_utp, with on_writable
 * resuming after a short write. Either side can go first, so callbacks check the link through
 * owner, and the forget hook clears a connection's pointers before a pool slot is reused.
 * velk_utp_attach_connections installs both hooks and has to run before sockets are accepted.
 */
#include "velk/core/utp/utp_transport.h"

#include <arpa/inet.h>

#include <cstring>

#include "velk/core/core.h"
#include "velk/core/ice/ice_upgrade.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/utp/utp_pool.h"

namespace {

velk_tcp_pool* connections_of(velk_core* core) { return core != nullptr ? velk_core_tcp_pool(core) : nullptr; }

// The connection a direct uTP socket's callbacks were installed for, while
// the socket is still its transport.
velk_connection* owner(velk_utp_socket* socket, void* ctx) {
  auto* conn = static_cast<velk_connection*>(ctx);
  velk_tcp_pool* pool = connections_of(conn->core);
  // The connection slot may have been freed or given to another peer since the callbacks were
  // installed, so the handle must still name this very socket.
  if (pool == nullptr || !pool->is_valid(conn) || conn->context_state == VELK_CTX_FREE) return nullptr;
  return conn->utp_handle == socket ? conn : nullptr;
}

void on_read(velk_utp_socket* socket, const uint8_t* data, size_t length, void* ctx) {
  velk_connection* conn = owner(socket, ctx);
  if (conn == nullptr) return;
  velk_tcp_pool* pool = connections_of(conn->core);
  pool->feed_rx(conn, data, static_cast<int>(length));
  // Feeding the bytes can end the connection, so its state is read again before the data is
  // processed.
  if (conn->context_state != VELK_CTX_FREE) velk_core_process_data(conn);
}

// End of stream and errors end the connection.
void on_gone(velk_utp_socket* socket, void* ctx) {
  velk_connection* conn = owner(socket, ctx);
  if (conn == nullptr) return;
  conn->context_state = VELK_CTX_CLOSING;
  // Unlinked before the event is raised, so further callbacks from this socket find no owner and
  // the end is handled once.
  conn->utp_handle = nullptr;
  connections_of(conn->core)->transport_event(conn, 1);
}

void on_error(velk_utp_socket* socket, int, void* ctx) { on_gone(socket, ctx); }

// The peer ended its stream. Its socket now waits for ours to end too, so
// the socket is closed as the connection goes: otherwise both would hold a
// pool slot until the peer gave up on us.
void on_eof(velk_utp_socket* socket, void* ctx) {
  velk_connection* conn = owner(socket, ctx);
  if (conn == nullptr) return;
  // Fetched first, because on_gone may free the connection that leads to the core.
  velk_utp_pool* utp = velk_utp_pool_of(conn->core);
  on_gone(socket, ctx);
  if (utp != nullptr) utp->close_socket(socket);
}

void on_writable(velk_utp_socket* socket, void* ctx) {
  velk_connection* conn = owner(socket, ctx);
  // output_blocked is set by a short write in velk_write_to_utp. Without it nothing is waiting to
  // be flushed.
  if (conn == nullptr || !conn->output_blocked) return;
  if (connections_of(conn->core)->flush_pending(conn) < 0) connections_of(conn->core)->close(conn);
}

}  // namespace

// Returns the number of bytes taken, from 0 to length, or -1 when the transport is gone. If 600 of
// 1000 bytes are taken, it returns 600 and marks the output blocked, and on_writable later flushes
// the rest.
int velk_write_to_utp(velk_connection* conn, const uint8_t* bytes, size_t length) {
  velk_utp_pool* utp = velk_utp_pool_of(conn->core);
  velk_utp_socket* socket = conn->upgraded_utp;
  // An upgraded socket takes precedence. The direct handle is checked against the pool before use,
  // as its slot may have been released.
  if (socket == nullptr && utp != nullptr && utp->is_pool_socket(conn->utp_handle)) socket = conn->utp_handle;
  if (socket == nullptr || utp == nullptr) {
    velk_log("write_to_utp: no utp_sock — transport gone, closing (luid=%02x%02x)", conn->luid[0], conn->luid[1]);
    conn->send = nullptr;
    return -1;
  }
  if (socket->lib == nullptr || socket->state == VELK_UTP_CLOSED || socket->state == VELK_UTP_ERROR) {
    velk_log("write_to_utp: socket dead (luid=%02x%02x)", conn->luid[0], conn->luid[1]);
    // Clearing send keeps later output from coming back to a dead socket.
    conn->send = nullptr;
    return -1;
  }
  long taken = utp->write(socket, bytes, length);
  if (taken < 0) taken = 0;  // not connected yet or closing: nothing taken
  if (static_cast<size_t>(taken) < length) conn->output_blocked = true;
  return static_cast<int>(taken);
}

void velk_utp_accept(velk_core* core, velk_utp_socket* socket) {
  velk_utp_pool* utp = velk_utp_pool_of(core);
  const auto* peer = reinterpret_cast<const sockaddr_in*>(&socket->peer);
  bool known = socket->peer_length >= sizeof(sockaddr_in) && socket->peer.ss_family == AF_INET;
  char ip[INET_ADDRSTRLEN] = "?";
  if (known) inet_ntop(AF_INET, &peer->sin_addr, ip, sizeof ip);
  velk_log("uTP: accepting incoming direct (non-ICE) Velk connection from %s:%u", ip,
           known ? ntohs(peer->sin_port) : 0u);
  velk_tcp_pool* pool = connections_of(core);
  static const uint8_t kZero[32] = {};
  velk_connection* conn = pool != nullptr ? pool->init_connection(kZero, kZero) : nullptr;
  if (conn == nullptr) {
    velk_log("uTP: No free connection slots, rejecting");
    // A socket without a connection would otherwise keep its pool slot with nobody to close it.
    if (utp != nullptr) utp->close_socket(socket);
    return;
  }
  conn->transport_kind = VELK_TRANSPORT_UTP;
  if (known) {
    conn->remote_address = peer->sin_addr.s_addr;
    conn->remote_port = ntohs(peer->sin_port);
  }
  // on_connect is left unset, since the pool has already marked the accepted socket as connected.
  velk_utp_socket_callbacks cb;
  cb.on_read = on_read;
  cb.on_close = on_eof;
  cb.on_error = on_error;
  cb.on_writable = on_writable;
  utp->set_callbacks(socket, cb, conn);
  conn->send = velk_write_to_utp;
  // Set before the transport event, because owner ignores callbacks until the handle matches and a
  // write from the event needs a socket.
  conn->utp_handle = socket;
  pool->transport_event(conn, 2);
}

// Called through the forget hook just before the pool wipes the slot. Both pointers are tested,
// because a connection can hold the socket as its upgraded path, its direct handle or both; each
// match is cleared on its own.
void velk_utp_forget_in_connections(velk_core* core, velk_utp_socket* socket) {
  velk_tcp_pool* pool = connections_of(core);
  for (int i = 0; pool != nullptr && i < pool->size(); ++i) {
    velk_connection* c = pool->slot(i);
    if (c->context_state == VELK_CTX_FREE) continue;
    bool upgraded = c->upgraded_utp == socket;
    // The handle counts only on a connection whose transport is uTP.
    bool handle = c->transport_kind == VELK_TRANSPORT_UTP && c->utp_handle == socket;
    if (!upgraded && !handle) continue;
    if (upgraded) c->upgraded_utp = nullptr;
    if (handle) c->utp_handle = nullptr;
    if (c->context_state == VELK_CTX_CONNECTED) {
      velk_log("uTP: freeing socket %p still owned by CONNECTED connection %d (luid=%02x%02x ruid=%02x%02x, "
               "upgraded=%d)",
               static_cast<void*>(socket), i, c->luid[0], c->luid[1], c->ruid[0], c->ruid[1], upgraded ? 1 : 0);
    }
  }
}

void velk_utp_attach_connections(velk_core* core) {
  velk_utp_pool* utp = velk_utp_pool_of(core);
  if (utp == nullptr) return;
  utp->set_accept_cb(velk_utp_accept);
  utp->set_forget_hook([core](velk_utp_socket* socket) {
    velk_utp_forget_in_connections(core, socket);
    // Looked up at each call instead of being captured, so the hook works whether or not an
    // upgrade service is present.
    if (velk_ice_upgrade_service* upgrade = velk_ice_upgrade_of(core)) upgrade->forget_socket(socket);
  });
}
