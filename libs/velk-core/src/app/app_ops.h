// Handlers of the app-facing operations (signature of velk_rpc_handler_fn).
// Each answers exactly once: an ack with a CBOR value, or an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "../ops/op_support.h"
#include "velk/core/rpc_server.h"

struct velk_core;
struct velk_admin_request;

namespace velk_app_ops {

using namespace velk_ops;

void methods(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void version(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void permissions(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void host_config(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void host_get(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void host_set_name(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void host_skip_connection_acl(velk_rpc_server_req* req, const uint8_t* args, size_t length);

void app_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_pending(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_approve(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_deny(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_grant_identity(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_revoke_identity(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_set_admin(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_peers(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_set_contacts(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void app_get_contacts(velk_rpc_server_req* req, const uint8_t* args, size_t length);

void dht_bootstrap(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void dht_status(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void dht_announce(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void dht_search(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void dht_mutable_list(velk_rpc_server_req* req, const uint8_t* args, size_t length);

void admin_request(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void admin_requests(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void admin_response(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// The "admin.response" signal to the app that asked (its first "signals"
// request); the message only when not empty.
void answer_admin_request(velk_core* core, const velk_admin_request& r, bool success, const std::string& message);
// Takes uid from the app: its grant with the settings and pins for it, its
// requests about uid (answered as refused; taken even when it held no
// grant), and what it was shown of uid's peers. False when it held no grant.
bool withdraw_grant(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]);

}  // namespace velk_app_ops
