// Handlers of the identity, signing, contact/join and peer operations of the
// app-facing server (signature of velk_rpc_handler_fn), and the argument
// readers they share. Each handler answers exactly once (identity.verify may
// answer later, from identity.verify.response).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "../identity/cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/rpc_server.h"

struct velk_core;

namespace velk_identity_ops {

velk_core* core_of(const velk_rpc_server_req* req);
bool is_admin(const velk_rpc_server_req* req);

enum class arg_state { ok, missing_or_wrong_type, wrong_size };
// Argument n as a byte string of exactly `size` bytes.
arg_state arg_bytes(const uint8_t* args, size_t length, size_t n, uint8_t* out, size_t size);
// Argument n as a cursor (for maps, arrays and strings of any length).
std::optional<velk_walk::Cursor> arg_cursor(const uint8_t* args, size_t length, size_t n);

// Finishes the writer and acks; on failure logs `log_line` (when given) and
// answers `code` `message`.
void ack_writer(velk_rpc_server_req* req, velk_cbor_writer* w, int code, const char* message,
                const char* log_line = nullptr);
void ack_bool(velk_rpc_server_req* req, bool value);
void ack_empty(velk_rpc_server_req* req);

// Part of identity.*
void identity_create(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_get(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_update(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_export(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void signer_create(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void signer_add(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void signer_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length);

void identity_sign(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_verify(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_verify_genesis(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_verify_raw(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void identity_verify_response(velk_rpc_server_req* req, const uint8_t* args, size_t length);

void contact_import(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void contact_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void contact_add(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void contact_request_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void contact_request_accept(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void contact_request_decline(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void join_enable(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void join_disable(velk_rpc_server_req* req, const uint8_t* args, size_t length);

void peer_send(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void peer_pin(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void peer_unpin(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void peer_pins(velk_rpc_server_req* req, const uint8_t* args, size_t length);

}  // namespace velk_identity_ops
