// Admin operations "ice.list" (the upgrade sessions) and "utp.list" (the uTP
// socket pool). Handlers of velk_rpc_handler_fn's signature; the admin check
// is the operation table's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "velk/core/cbor.h"
#include "velk/core/rpc_server.h"
#include "velk/core/services.h"

class velk_utp_pool;

namespace velk_ice_ops {

void ice_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void utp_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);

// The arrays themselves, into a writer opened with a root array; `now` in
// core seconds. A null pool lists nothing.
void write_ice_rows(velk_cbor_writer* w, const std::vector<velk_ice_session_view>& sessions, uint32_t now);
void write_utp_rows(velk_cbor_writer* w, const velk_utp_pool* pool, uint32_t now);

}  // namespace velk_ice_ops
