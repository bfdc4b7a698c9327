// The core's RPC client: numbers outgoing requests (1, 2, 3 ...; never 0),
// remembers them and routes reply frames to their callbacks. It has no
// timeout: a caller that stops waiting cancels its context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

struct velk_connection;
struct velk_rpc_client;
struct velk_rpc_client_req;

// Gets the whole reply frame; the flags of the request say which kind it is
// (all clear for "ack").
using velk_rpc_client_cb = void (*)(velk_rpc_client_req* req, velk_connection* conn,
                                    const uint8_t* frame, size_t length);
using velk_rpc_client_send_fn = int (*)(velk_rpc_client_req* req, const uint8_t* bytes,
                                        size_t length);

struct velk_rpc_client_req {
  velk_rpc_client* client;
  int32_t id;
  velk_rpc_client_cb cb;
  void* cb_context;
  uint8_t err;
  uint8_t sig;
  uint8_t fin;
};

struct velk_rpc_client {
  const char* name = "";
  void* context = nullptr;
  int32_t next_id = 1;
  std::list<velk_rpc_client_req*> pending;
  velk_rpc_client_send_fn send = nullptr;
};

// The new pending request, or null (missing callback, op or send function,
// no memory, a frame that cannot be built, or a send function that did not
// take it: its non-zero result). args: an encoded CBOR array
// or null.
velk_rpc_client_req* rpc_client_request(velk_rpc_client* client, const char* op,
                                        const uint8_t* args, size_t args_length,
                                        velk_rpc_client_cb cb, void* cb_context);
void velk_rpc_client_receive(velk_rpc_client* client, velk_connection* conn, const uint8_t* frame,
                             size_t length);
velk_rpc_client_req* velk_rpc_client_find(velk_rpc_client* client, int32_t id);
// Drops every pending request of that context without calling back.
void velk_rpc_client_cancel_context(velk_rpc_client* client, void* cb_context);
// Drops every pending request (the owner goes away) and restarts the ids.
void velk_rpc_client_reset(velk_rpc_client* client);
