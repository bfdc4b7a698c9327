// Admin operations on the relay clients ("relay.list", "relay.add",
// "relay.remove"). Handlers of velk_rpc_handler_fn's signature; the admin
// check is the operation table's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/rpc_server.h"

namespace velk_relay_ops {

void relay_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void relay_add(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void relay_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length);

}  // namespace velk_relay_ops
