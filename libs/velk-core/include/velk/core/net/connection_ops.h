// Admin operations that inspect and steer the connection pool
// ("connection.list", "connection.pool", "connection.disconnect",
// "connection.connect", "connection.check", "connection.disconnectAll"). Handlers of velk_rpc_handler_fn's signature;
// the admin check is the operation table's.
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

}  // namespace velk_net_ops
