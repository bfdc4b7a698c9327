/*
 * Turns request frames into open request records, runs the registered handler for each and writes
 * the replies. velk_rpc_server_receive() lists the record, then either calls the handler at once
 * or, with an access check set, leaves that to velk_rpc_server_acl_done(). A handler may emit sig
 * frames and finishes with ack, err or fin. Once the finishing frame is sent the record is
 * deleted, so a handler must not touch it afterwards. The open list decides which records deletion
 * may free.
 */
#include "velk/core/rpc_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "velk/core/cbor.h"
#include "velk/core/platform.h"

namespace {

// Room around the data of a reply for its keys and the id.
constexpr size_t kReplyOverhead = 64;
constexpr size_t kErrorFrameSize = 384;
constexpr size_t kEndFrameSize = 512;

// Searches in the order of registration, so of two entries with the same op the first one answers.
const velk_rpc_handler* find_handler(const velk_rpc_server* server, const char* op) {
  for (const velk_rpc_handler* entry : server->handlers) {
    if (strncmp(entry->op, op, velk_rpc::kOpMax) == 0) return entry;
  }
  return nullptr;
}

bool is_open(const velk_rpc_server_req* req) {
  const auto& open = req->server->open;
  return std::find(open.begin(), open.end(), req) != open.end();
}

// A request frame's top-level map, checked whole once: each key is then
// found without walking the frame again.
class request_frame {
 public:
  request_frame(const uint8_t* frame, size_t length)
      : parsed_(velk_cbor_reader_init(&reader_, frame, length) == 0) {}
  bool lookup(const char* key, velk_cbor_value* out) const {
    // A frame that failed its check has no keys at all, so callers treat it like one without an
    // op.
    return parsed_ && velk_cbor_map_get(&reader_.root, key, out) == 0;
  }
  bool lookup_int(const char* key, int32_t* out) const {
    velk_cbor_value v;
    return lookup(key, &v) && velk_cbor_type(&v) == VELK_CBOR_TYPE_INTEGER && velk_cbor_get_int(&v, out) == 0;
  }

 private:
  // Must stay declared before parsed_: members are initialised in this order, and the initialiser
  // of parsed_ fills the reader.
  velk_cbor_reader reader_;
  bool parsed_;
};

void send_frame(velk_rpc_server_req* req, const uint8_t* bytes, size_t length) {
  req->server->send(req->send_context, bytes, length);
}

// Replies to a frame that never became an open request: a stand-in record
// that is not in the open list carries the id and the sender.
void refuse(velk_rpc_server* server, velk_connection* peer, velk_app_entry* app, int32_t id,
            int code, const char* msg) {
  // Lives on the stack. The error path ends in velk_rpc_server_delete_request(), which finds it
  // missing from the open list and returns without freeing it. Its op is "" because a null one is
  // reported there as a mistake.
  velk_rpc_server_req stand_in{server, "", nullptr, 0, id, peer, app, nullptr, nullptr, nullptr};
  // Set in a second step, as the record's own address serves as its send context, just as for an
  // open request.
  stand_in.send_context = &stand_in;
  velk_rpc_server_error(&stand_in, code, msg);
}

}  // namespace

velk_rpc_server* velk_rpc_server_init(void* context, velk_rpc_send_fn send) {
  auto* server = new (std::nothrow) velk_rpc_server;
  if (server == nullptr) return nullptr;
  server->context = context;
  server->send = send;
  return server;
}

// Currently the same as the normal server.
velk_rpc_server* velk_rpc_server_init_small(void* context, velk_rpc_send_fn send) {
  return velk_rpc_server_init(context, send);
}

void velk_rpc_server_destroy(velk_rpc_server* server) {
  while (!server->open.empty()) velk_rpc_server_delete_request(server->open.front());
  // Comes last, because deleting a request reads the server's open list and may run a release
  // hook.
  delete server;
}

void velk_rpc_server_set_name(velk_rpc_server* server, const char* name) {
  // A longer name is cut to fit.
  snprintf(server->name, sizeof server->name, "%s", name);
}

void velk_rpc_server_register(velk_rpc_server* server, const velk_rpc_handler* entry) {
  // Keeps the pointer, not a copy, so the entry must live as long as the server; requests point at
  // its op text too.
  server->handlers.push_back(entry);
}

void velk_rpc_server_set_acl(velk_rpc_server* server, velk_rpc_acl_fn check) { server->acl = check; }

void velk_rpc_server_receive(velk_rpc_server* server, velk_connection* peer, velk_app_entry* app,
                             const uint8_t* frame, size_t length) {
  const request_frame request(frame, length);
  velk_cbor_value op_value;
  if (!request.lookup(velk_rpc::kOp, &op_value) || velk_cbor_type(&op_value) != VELK_CBOR_TYPE_TEXT) {
    int32_t end_id = 0;
    // A frame without an op may instead ask to end a stream; the id names the request to cancel.
    if (request.lookup_int(velk_rpc::kEnd, &end_id)) {
      velk_rpc_server_cancel(server, peer, app, end_id);
    } else {
      velk_log("rpc_server_receive: %s (no op or end)", server->name);
    }
    return;
  }
  const uint8_t* op_start = op_value.buffer + op_value.pos;
  if (velk_cbor_item_length(op_start, op_value.length - op_value.pos) == 0) {
    velk_log("rpc_server_receive: failed to read op string");
    return;
  }
  char op[velk_rpc::kOpMax] = {};
  // A failed copy is remembered rather than answered here, since the refusal needs the id that is
  // read further down.
  bool op_fits = velk_cbor_copy_string(&op_value, op, sizeof op, nullptr) == 0;

  // Used when the arguments are missing or are not an array, so handlers always get an encoded
  // array.
  const uint8_t* args = velk_rpc::kEmptyArgs;
  size_t args_length = sizeof velk_rpc::kEmptyArgs;
  velk_cbor_value args_value;
  if (request.lookup(velk_rpc::kArgs, &args_value) &&
      velk_cbor_type(&args_value) == VELK_CBOR_TYPE_ARRAY) {
    args = args_value.buffer + args_value.pos;
    args_length = velk_cbor_item_length(args, args_value.length - args_value.pos);
  }
  // Without a readable id it stays 0: the op still runs, but its ack or fin is not sent.
  int32_t id = 0;
  request.lookup_int(velk_rpc::kId, &id);

  // The record comes first, so running out of memory is what a client hears
  // even for an op that would be refused below.
  void* memory = velk_platform_malloc(sizeof(velk_rpc_server_req));
  if (memory == nullptr) {
    velk_log("velk_rpc_server_receive: out of memory (%s)", server->name);
    char msg[velk_rpc::kMsgMax];
    snprintf(msg, sizeof msg, velk_rpc::kMsgMemoryFull, server->name);
    refuse(server, peer, app, id, velk_rpc::kErrTooLong, msg);
    return;
  }
  // Refusals release the record before answering, so a refused request never
  // stays behind in the open list.
  const velk_rpc_handler* entry = op_fits ? find_handler(server, op) : nullptr;
  if (entry == nullptr) {
    // No record has been constructed in this memory yet, so there is no destructor to run.
    velk_platform_free(memory);
    if (!op_fits) {
      velk_log("velk_rpc_server_receive(%s): too long op string.", server->name);
      refuse(server, peer, app, id, velk_rpc::kErrTooLong, velk_rpc::kMsgOpTooLong);
    } else {
      refuse(server, peer, app, id, velk_rpc::kErrNotFound, velk_rpc::kMsgNotFound);
    }
    return;
  }
  auto* req = new (memory)
      velk_rpc_server_req{server, entry->op, args, args_length, id, peer, app, nullptr, nullptr, nullptr};
  req->send_context = req;
  // Listed before the check or the handler runs, because either may answer at once, and only a
  // listed request is freed after its answer.
  server->open.push_back(req);

  if (server->acl != nullptr) {
    // The entry's own text (equal to the received op): a check that completes
    // later may still read it after this frame is gone.
    server->acl(req, entry->op, "call", nullptr, velk_rpc_server_acl_done);
    return;
  }
  // The request may be gone when this returns, so nothing may use it afterwards.
  entry->handler(req, args, args_length);
}

// Second half of velk_rpc_server_receive() when an access check is set: it refuses the request or
// runs its handler. The check must call it once per request, as either path may delete the record.
void velk_rpc_server_acl_done(velk_rpc_server_req* req, int allowed) {
  if (!allowed) {
    velk_rpc_server_error(req, velk_rpc::kErrDenied, velk_rpc::kMsgDenied);
    return;
  }
  // Searched again by name, since the record holds the op text but not its entry.
  const velk_rpc_handler* entry = find_handler(req->server, req->op);
  if (entry == nullptr) {
    velk_rpc_server_error(req, velk_rpc::kErrNotFound, velk_rpc::kMsgNotFound);
    return;
  }
  req->op = entry->op;
  entry->handler(req, req->args, req->args_length);
}

namespace {

// The sender behind results ("ack", final) and stream items ("sig").
int rpc_server_send_raw(velk_rpc_server_req* req, const uint8_t* data, size_t length,
                        const char* key, bool final) {
  std::vector<uint8_t> buffer(length + kReplyOverhead);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  if (data != nullptr && length > 0) velk_cbor_append_raw(&w, velk_rpc::kData, data, length);
  velk_cbor_append_int(&w, key, req->id);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("CBOR error in rpc_server_send_raw");
    // The request is still open here, so the caller can still send an error instead.
    return 1;
  }
  // Id 0 means that nobody waits for a result, so the final ack is dropped; stream items go out
  // even then.
  if (!(final && req->id == 0)) send_frame(req, buffer.data(), n);
  // Only after sending, because the send context is normally the record itself.
  if (final) velk_rpc_server_delete_request(req);
  return 0;
}

// The sender behind the end of a stream.
int rpc_server_send(velk_rpc_server_req* req) {
  uint8_t buffer[kEndFrameSize];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_int(&w, velk_rpc::kFin, req->id);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("CBOR error in rpc_server_send");
    return 1;
  }
  if (req->id != 0) send_frame(req, buffer, n);
  // Runs for id 0 as well: the fin is left out, but the record must still go.
  velk_rpc_server_delete_request(req);
  return 0;
}

}  // namespace

int velk_rpc_server_send_ack(velk_rpc_server_req* req, const uint8_t* data, size_t length) {
  return rpc_server_send_raw(req, data, length, velk_rpc::kAck, true);
}

int velk_rpc_server_emit(velk_rpc_server_req* req, const uint8_t* data, size_t length) {
  return rpc_server_send_raw(req, data, length, velk_rpc::kSig, false);
}

int velk_rpc_server_error(velk_rpc_server_req* req, int code, const char* msg) {
  // The limit counts the terminator. A message that is too long sends nothing and leaves the
  // request open, so the caller must look at the result.
  if (strlen(msg) >= velk_rpc::kMsgMax) {
    velk_log("Error message too long in velk_rpc_server_error");
    return 1;
  }
  uint8_t buffer[kErrorFrameSize];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_open_map(&w, velk_rpc::kData);
  velk_cbor_append_int(&w, velk_rpc::kCode, code);
  velk_cbor_append_string(&w, velk_rpc::kMsg, msg);
  velk_cbor_close_map(&w);
  velk_cbor_append_int(&w, velk_rpc::kErr, req->id);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("CBOR error in rpc_server_error_msg");
    return 1;
  }
  // Sent for id 0 too, unlike ack and fin.
  send_frame(req, buffer, n);
  velk_rpc_server_delete_request(req);
  return 0;
}

int velk_rpc_server_end(velk_rpc_server_req* req) { return rpc_server_send(req); }

void velk_rpc_server_emit_all(velk_rpc_server* server, const char* op, const uint8_t* data,
                              size_t length, const std::function<bool(const velk_rpc_server_req&)>& wanted) {
  // A send may release requests (a slot that fails goes away), so walk a copy
  // and skip those no longer open.
  std::vector<velk_rpc_server_req*> snapshot(server->open.begin(), server->open.end());
  for (velk_rpc_server_req* req : snapshot) {
    // An empty `wanted` lets each open request for this op through.
    if (is_open(req) && strncmp(req->op, op, velk_rpc::kOpMax) == 0 && (!wanted || wanted(*req))) {
      velk_rpc_server_emit(req, data, length);
    }
  }
}

void velk_rpc_server_cancel(velk_rpc_server* server, velk_connection* peer, velk_app_entry* app,
                            int32_t id) {
  for (velk_rpc_server_req* req : server->open) {
    // Ids are chosen by each client, so two peers may both have an id 1; the sender must match as
    // well.
    if (req->id == id && req->peer == peer && req->app == app) {
      rpc_server_send(req);
      // Must leave the loop: the request was just taken out of the list being walked.
      return;
    }
  }
}

void velk_rpc_server_release_owner(velk_rpc_server* server, velk_connection* peer,
                                   velk_app_entry* app) {
  // Gathered first, as deleting changes the open list. A null peer or app matches nothing, so
  // requests that lack one are not swept up.
  std::vector<velk_rpc_server_req*> owned;
  for (velk_rpc_server_req* req : server->open) {
    if ((peer != nullptr && req->peer == peer) || (app != nullptr && req->app == app)) {
      owned.push_back(req);
    }
  }
  for (velk_rpc_server_req* req : owned) velk_rpc_server_delete_request(req);
}

void velk_rpc_server_delete_request(velk_rpc_server_req* req) {
  if (req->op == nullptr) {
    velk_log("delete null req, is not a good idea.");
    return;
  }
  if (!is_open(req)) return;
  // The hook runs while the record is whole and still listed, so it must not delete the request
  // itself: that would call the hook again.
  if (req->release != nullptr) req->release(req);
  req->server->open.remove(req);
  req->~velk_rpc_server_req();
  velk_platform_free(req);
}
