// The core's RPC server: dispatches request frames to registered handlers,
// keeps streaming requests open, and sends replies through the send function
// of the transport it serves. Single-threaded, like the rest of the core.
#pragma once

#include <cstddef>
#include <functional>
#include <cstdint>
#include <list>
#include <vector>

#include "velk/core/rpc_format.h"

struct velk_connection;
struct velk_app_entry;
struct velk_rpc_server;
struct velk_rpc_server_req;

using velk_rpc_send_fn = int (*)(void* send_context, const uint8_t* bytes, size_t length);
using velk_rpc_handler_fn = void (*)(velk_rpc_server_req* req, const uint8_t* args, size_t args_length);
using velk_rpc_acl_done_fn = void (*)(velk_rpc_server_req* req, int allowed);
// Must call done(req, allowed) exactly once, now or later.
using velk_rpc_acl_fn = void (*)(velk_rpc_server_req* req, const char* op, const char* action,
                                 void* reserved, velk_rpc_acl_done_fn done);
using velk_rpc_release_fn = void (*)(velk_rpc_server_req* req);

// A static table entry of the module that serves the op; the server only
// keeps a pointer to it.
struct velk_rpc_handler {
  const char* op;
  const char* doc;
  const char* signature;
  velk_rpc_handler_fn handler;
};

// One received request, open until its final reply, its cancel, or the
// release of the app or connection it belongs to. Its args point into the
// received frame and are valid only during the handler call.
struct velk_rpc_server_req {
  velk_rpc_server* server;
  const char* op;  // the matched handler entry's op text
  const uint8_t* args;
  size_t args_length;
  int32_t id;
  velk_connection* peer;  // set by the core-to-core servers
  velk_app_entry* app;    // set by the app server
  void* send_context;     // handed to the send function; initially the request
  velk_rpc_release_fn release;  // runs when the request is deleted
  void* user;                   // the handler's own state for a stream
};

struct velk_rpc_server {
  char name[velk_rpc::kServerNameSize] = {};
  void* context = nullptr;
  velk_rpc_send_fn send = nullptr;
  std::vector<const velk_rpc_handler*> handlers;
  std::list<velk_rpc_server_req*> open;
  velk_rpc_acl_fn acl = nullptr;
};

// Null when allocation fails. The server lives as long as the core.
velk_rpc_server* velk_rpc_server_init(void* context, velk_rpc_send_fn send);
velk_rpc_server* velk_rpc_server_init_small(void* context, velk_rpc_send_fn send);
// Deletes every open request (running their release callbacks) and the server.
void velk_rpc_server_destroy(velk_rpc_server* server);
void velk_rpc_server_set_name(velk_rpc_server* server, const char* name);
void velk_rpc_server_register(velk_rpc_server* server, const velk_rpc_handler* entry);
void velk_rpc_server_set_acl(velk_rpc_server* server, velk_rpc_acl_fn check);

// Handles one request or cancel frame from a peer connection or an app.
void velk_rpc_server_receive(velk_rpc_server* server, velk_connection* peer, velk_app_entry* app,
                             const uint8_t* frame, size_t length);

// Final result (data: one encoded CBOR item or null). 0, or 1 when the frame
// cannot be built (the request then stays open).
int velk_rpc_server_send_ack(velk_rpc_server_req* req, const uint8_t* data, size_t length);
// One stream item; the request stays open. 0, or 1 when it cannot be built.
int velk_rpc_server_emit(velk_rpc_server_req* req, const uint8_t* data, size_t length);
// Final error. 0, or 1 when msg has 256 or more characters or the frame
// cannot be built (nothing sent, the request stays open).
int velk_rpc_server_error(velk_rpc_server_req* req, int code, const char* msg);
// End of stream ("fin", not sent for id 0); deletes the request.
int velk_rpc_server_end(velk_rpc_server_req* req);
// Sends the item to every open request of that op, in list order, that
// `wanted` (when given) accepts.
void velk_rpc_server_emit_all(velk_rpc_server* server, const char* op, const uint8_t* data,
                              size_t length,
                              const std::function<bool(const velk_rpc_server_req&)>& wanted = {});
// Ends the first open request with this id that the same peer connection and
// app opened; another client's request with the same id is never touched.
void velk_rpc_server_cancel(velk_rpc_server* server, velk_connection* peer, velk_app_entry* app,
                            int32_t id);
// Deletes every open request that belongs to the peer connection or app
// (when it goes away).
void velk_rpc_server_release_owner(velk_rpc_server* server, velk_connection* peer,
                                   velk_app_entry* app);
void velk_rpc_server_delete_request(velk_rpc_server_req* req);
void velk_rpc_server_acl_done(velk_rpc_server_req* req, int allowed);
