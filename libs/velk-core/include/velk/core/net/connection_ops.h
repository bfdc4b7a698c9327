// Admin operations that inspect and steer the connection pool
// ("connection.list", "connection.pool", "connection.disconnect",
// "connection.connect", "connection.check", "connection.disconnectAll",
// "connection.apps") and the peer operations. Handlers of
// velk_rpc_handler_fn's signature; access checks are the operation table's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/rpc_server.h"

namespace velk_net_ops {

void connection_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void connection_pool(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void connection_disconnect(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void connection_connect(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void connection_check(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void connection_disconnect_all(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void connection_apps(velk_rpc_server_req* req, const uint8_t* args, size_t length);

// Peer operations: peer.send (local, or over the most recent connection to
// the peer's host), peer.pin, peer.unpin, peer.pins.
void peer_send(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void peer_pin(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void peer_unpin(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void peer_pins(velk_rpc_server_req* req, const uint8_t* args, size_t length);

}  // namespace velk_net_ops
