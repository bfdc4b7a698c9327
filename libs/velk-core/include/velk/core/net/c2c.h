// The core-to-core RPC: the two servers that answer a peer core's requests
// ("core-to-core" on normal links, "c2c insecure" on contact-request links),
// every connection's own RPC client, the services each side announces, the
// app payloads carried between them, and the contact-request exchange.
// Core thread only. A connection handed to a callback later is checked with
// velk_core_connection_live first: its slot may have been released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/rpc_client.h"
#include "velk/core/rpc_server.h"

struct velk_core;
struct velk_connection;
struct velk_app_entry;
struct velk_remote_service;

// ---- servers and client (c2c_rpc.cpp) ----

// Creates both servers, installs the access check and registers the ops.
void velk_core_c2c_init(velk_core* core);
// A request frame from the peer: "c2c insecure" on a contact-request link,
// else "core-to-core".
void velk_core_c2c_receive(velk_core* core, velk_connection* conn, const uint8_t* frame, size_t length);
// A reply frame for the connection's RPC client.
void velk_core_c2c_reply(velk_core* core, velk_connection* conn, const uint8_t* frame, size_t length);
// The servers' send function: wraps the reply as {res: bytes}.
int velk_core_connection_send(void* send_context, const uint8_t* frame, size_t length);
// The connections' RPC client send function: wraps as {req: bytes}; non-zero
// when the frame was not handed to the link (the request then fails at once).
int velk_core_rpc_client_send(velk_rpc_client_req* req, const uint8_t* frame, size_t length);
// Sends an id-less request {op, args} wrapped as {req: bytes} with
// velk_core_send: its result, or 1 when it cannot be built or wrapped.
int velk_core_send_request_without_reply(velk_connection* conn, const char* op, const uint8_t* args,
                                         size_t args_length);
// "call" is allowed for "send", "peers", "signals" and "iceOffer" only.
void velk_core_c2c_acl(velk_rpc_server_req* req, const char* op, const char* action, void* reserved,
                       velk_rpc_acl_done_fn done);
// Release step: pending requests of the connection dropped without their
// callbacks, open server requests that came over it deleted.
void velk_core_c2c_connection_closed(velk_core* core, velk_connection* conn);
// The pointer is a pool slot in use and still the connection numbered cid.
bool velk_core_connection_live(velk_core* core, const velk_connection* conn, uint32_t cid);

// ---- services and payloads (c2c_peers.cpp) ----

void velk_core_send_peers_rpc_req(velk_core* core, velk_connection* conn);
void velk_core_op_peers(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void velk_core_op_send(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// "iceOffer": the peer's offer to move this relay connection onto uTP
// (ice_upgrade.cpp); 500 "ICE not available" while ICE is off.
void velk_core_op_ice_offer(velk_rpc_server_req* req, const uint8_t* args, size_t length);
// A local app came or went: told to the peers' open "peers" requests.
void velk_core_signal_peer_online(velk_core* core, const velk_app_entry* app, bool online);
// The connection's remote services to the local apps of their protocols;
// with online false the list is emptied.
void velk_core_signal_connection_peers(velk_core* core, velk_connection* conn, bool online);
void velk_core_signal_peers_to_app(velk_core* core, velk_connection* conn, const velk_app_entry* app,
                                   bool online);
// After a grant or contact-settings change: the app hears of the remote
// services of uid's connections and is paired with local apps.
void velk_core_app_ready_peers(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]);
// Whether a far app on the link is one its core did not mark as an admin app
// although it names a protocol of this core's admin apps: a core older than
// the marks announces its dashboard so. Such an app is no peer of any app
// here: none hears of it, sends to it or is handed its frames.
bool velk_far_app_unmarked_admin(velk_core* core, const velk_connection* conn, const uint8_t rsid[32]);
// Whether the local app is told of the remote service: one class (admin or
// not), the service not an unmarked one of an admin protocol, and the app
// reaches the link's (luid, ruid).
bool velk_app_hears_service(velk_core* core, const velk_connection* conn, const velk_remote_service& s,
                            const velk_app_entry& app);
// The same, for an app in use whose first or second protocol is the service's.
bool velk_app_wants_service(velk_core* core, const velk_connection* conn, const velk_remote_service& s,
                            const velk_app_entry& app);
// Whether the local app is announced on the link: it has a protocol that,
// unless it is an admin app, is no admin app's, and it reaches the link's
// (luid, ruid).
bool velk_app_announced_on(velk_core* core, const velk_app_entry& app, const velk_connection* conn);
// {type: "peer", peer: {luid, ruid, rhid, rsid, protocol, online}} of a
// remote service; 0 when it does not fit.
size_t velk_core_encode_peer_push(const velk_connection* conn, const velk_remote_service& s, bool online,
                                  uint8_t* out, size_t size);
// {rsid, name?, protocol, online, admin?}: an item of a "peers" stream.
size_t velk_core_encode_peer_item(const velk_app_entry& app, bool with_name, bool online, uint8_t* out,
                                  size_t size);

// ---- contact requests (contact_request_link.cpp) ----

// Requesting side, once the handshake of an outgoing contact-request link
// finished: sends "contactRequest" with this identity's certificate.
void velk_core_send_contact_request(velk_core* core, velk_connection* conn);
void velk_core_op_contact_request(velk_rpc_server_req* req, const uint8_t* args, size_t length);
void velk_core_op_contact_request_result(velk_rpc_server_req* req, const uint8_t* args, size_t length);
