// Handlers of the identity, signing and contact/join operations of the
// app-facing server (signature of velk_rpc_handler_fn). Each handler answers
// exactly once (identity.verify may answer later, from identity.verify.response).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "../ops/op_support.h"
#include "velk/core/cbor.h"
#include "velk/core/rpc_server.h"

struct velk_core;

namespace velk_identity_ops {

using namespace velk_ops;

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

// Stores a foreign identity; putting it on a local identity's contact list is a separate call,
// contact_add.
void contact_import(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Needs the uid of an identity with a private key.
void contact_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Takes luid, then ruid; both must already be held, so an unknown contact is imported first.
void contact_add(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Takes luid, the remote export as bytes and optional meta. True means the request was stored, not
// that it was answered.
void contact_request_send(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Lists incoming requests, declined ones included; arguments are ignored.
void contact_request_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Lists outgoing requests that are still pending.
void contact_request_sent(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Takes luid and ruid of a pending incoming request. A contact request adds a contact; a join adds
// a signer to luid itself.
void contact_request_accept(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Takes the same pair; a join whose key is already a signer is refused.
void contact_request_decline(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Takes a uid and an optional map with ttl and code.
void join_enable(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// Takes the uid alone and answers empty.
void join_disable(velk_rpc_server_req* req, const uint8_t* args, size_t length);

}  // namespace velk_identity_ops
