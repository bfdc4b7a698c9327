// Admin operations on local discovery ("nearby.list", "nearby.clear",
// "nearby.announce", "nearby.contactRequest"). Handlers of
// velk_rpc_handler_fn's signature; the admin check is the operation table's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/rpc_server.h"

namespace velk_nearby_ops {

void nearby_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void nearby_clear(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void nearby_announce(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void nearby_contact_request(velk_rpc_server_req* req, const uint8_t* args, size_t length);

}  // namespace velk_nearby_ops
