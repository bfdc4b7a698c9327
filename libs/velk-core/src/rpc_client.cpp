/*
 * Sends RPC requests and matches the replies to them by id. rpc_client_request() puts a record in
 * the pending list and sends the frame; velk_rpc_client_receive() finds the record by the id in
 * the reply and calls its callback. A sig leaves the record pending for more, while ack, err and
 * fin release it. The pending list owns the records, so a returned pointer is good only until its
 * request is released.
 */
#include "velk/core/rpc_client.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "velk/core/cbor.h"
#include "velk/core/platform.h"
#include "velk/core/rpc_format.h"

namespace {

constexpr size_t kRequestOverhead = 64;

void release(velk_rpc_client* client, velk_rpc_client_req* req) {
  auto& pending = client->pending;
  auto found = std::find(pending.begin(), pending.end(), req);
  if (found == pending.end()) return;  // the callback already dropped it
  // Unlisted before it is freed, so that no search can return a dead record.
  pending.erase(found);
  req->~velk_rpc_client_req();
  velk_platform_free(req);
}

// After a callback: drops `req` only if it is still the request with this id.
// The callback may have cancelled it and issued a new request that the
// allocator placed at the same address; that one must stay pending.
void release_answered(velk_rpc_client* client, velk_rpc_client_req* req, int32_t id) {
  auto& pending = client->pending;
  auto found = std::find(pending.begin(), pending.end(), req);
  if (found != pending.end() && (*found)->id == id) release(client, req);
}

// True only if the frame has this key with an integer that can be read; the key itself tells the
// kind of reply.
bool reply_id(const uint8_t* frame, size_t length, const char* key, int32_t* id) {
  velk_cbor_reader r;
  velk_cbor_value v;
  return velk_cbor_find(&r, frame, length, key, &v) == 0 &&
         velk_cbor_type(&v) == VELK_CBOR_TYPE_INTEGER && velk_cbor_get_int(&v, id) == 0;
}

}  // namespace

velk_rpc_client_req* rpc_client_request(velk_rpc_client* client, const char* op,
                                        const uint8_t* args, size_t args_length,
                                        velk_rpc_client_cb cb, void* cb_context) {
  if (cb == nullptr) {
    velk_log("rpc_client_request: cb == NULL");
    return nullptr;
  }
  if (op == nullptr) {
    velk_log("rpc_client_request: op == NULL");
    return nullptr;
  }
  if (client->send == nullptr) {
    velk_log("rpc_client_request: client->send == NULL");
    return nullptr;
  }
  void* memory = velk_platform_malloc(sizeof(velk_rpc_client_req));
  if (memory == nullptr) {
    velk_log("malloc fail");
    return nullptr;
  }
  // Id 0 is never used, because the server sends no ack or fin for it. After id -1 the step gives
  // 0, and the next request takes 1.
  int32_t id = client->next_id == 0 ? 1 : client->next_id;
  // Unsigned step: wrapping past INT32_MAX must not be undefined.
  client->next_id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
  auto* req = new (memory) velk_rpc_client_req{client, id, cb, cb_context, 0, 0, 0};
  // Listed before sending, so a reply delivered from inside send() already finds its request.
  client->pending.push_back(req);

  std::vector<uint8_t> buffer(args_length + strlen(op) + kRequestOverhead);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  velk_cbor_append_string(&w, velk_rpc::kOp, op);
  if (args != nullptr && args_length > 0) {
    // The arguments are already encoded and go in as they are; without any, an empty array is
    // written so that the key is present.
    velk_cbor_append_raw(&w, velk_rpc::kArgs, args, args_length);
  } else {
    velk_cbor_open_array(&w, velk_rpc::kArgs);
    velk_cbor_close_array(&w);
  }
  velk_cbor_append_int(&w, velk_rpc::kId, id);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("rpc_client_request: failed to build request");
    release(client, req);
    return nullptr;
  }
  // A request that never left fails its caller now rather than waiting for
  // a reply that cannot come.
  if (client->send(req, buffer.data(), n) != 0) {
    velk_log("rpc_client_request: send failed");
    release(client, req);
    return nullptr;
  }
  return req;
}

velk_rpc_client_req* velk_rpc_client_find(velk_rpc_client* client, int32_t id) {
  for (velk_rpc_client_req* req : client->pending) {
    if (req->id == id) return req;
  }
  return nullptr;
}

// Sorts a reply by the first kind key it carries, updates the flags of its request and calls back.
// The flags are set first because the callback reads them from the record.
void velk_rpc_client_receive(velk_rpc_client* client, velk_connection* conn, const uint8_t* frame,
                             size_t length) {
  const char* kinds[] = {velk_rpc::kAck, velk_rpc::kSig, velk_rpc::kErr, velk_rpc::kFin};
  const char* kind = nullptr;
  int32_t id = 0;
  for (const char* candidate : kinds) {
    if (reply_id(frame, length, candidate, &id)) {
      kind = candidate;
      break;
    }
  }
  if (kind == nullptr) {
    velk_log("RPC error: no ack, sig, err or fin");
    return;
  }
  velk_rpc_client_req* req = velk_rpc_client_find(client, id);
  bool fin = kind == velk_rpc::kFin;
  if (req == nullptr) {
    // A fin for an unknown id passes silently, as the request may have been cancelled or released
    // already.
    if (!fin) velk_log("No RPC entry for id %d %s", id, client->name);
    return;
  }
  if (fin) {
    req->fin = 1;  // err and sig keep the previous reply's values
  } else {
    req->err = kind == velk_rpc::kErr;
    req->sig = kind == velk_rpc::kSig;
    req->fin = 0;
  }
  if (req->cb != nullptr) {
    req->cb(req, conn, frame, length);
  } else {
    velk_log("RPC callback is null! (id %d)", id);
  }
  // Uses only locals, since the callback may have freed the record; release_answered() compares
  // the pointer before it looks inside.
  if (kind != velk_rpc::kSig) release_answered(client, req, id);
}

void velk_rpc_client_cancel_context(velk_rpc_client* client, void* cb_context) {
  // Collected first, because release() erases from the pending list that the loop walks.
  std::vector<velk_rpc_client_req*> dropped;
  for (velk_rpc_client_req* req : client->pending) {
    if (req->cb_context == cb_context) dropped.push_back(req);
  }
  // The callbacks of dropped requests are not called.
  for (velk_rpc_client_req* req : dropped) release(client, req);
}

void velk_rpc_client_reset(velk_rpc_client* client) {
  while (!client->pending.empty()) release(client, client->pending.front());
  // Ids start over, so a late reply to an old request could match a new one with the same id.
  client->next_id = 1;
}
