// The core's RPC server and client over arbitrary frames. The input is a
// sequence of steps: a control byte, a length byte and the frame. Control bit
// 0 picks the receiver (server or client), bit 1 the app that sent it; bit 7
// first settles a deferred access check (bit 6: allowed). The server serves
// ops that answer at once (echo, fail), stream (stream), end (close), wait
// (later) and one whose access check is deferred (deferred); the client has
// three requests pending. Every frame either side sends must be one
// well-formed CBOR item with the right reply key, the server must never keep
// a request it answered, and releasing the apps must leave nothing open.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/cbor.h"
#include "velk/core/platform.h"
#include "velk/core/rpc_client.h"
#include "velk/core/rpc_format.h"
#include "velk/core/rpc_server.h"

using velk_fuzz::check;

namespace {

int quiet(const char*, va_list) { return 0; }

void check_reply(const uint8_t* frame, size_t length, const char* what) {
  check(velk_cbor_item_length(frame, length) == length, what);
}

int server_send(void*, const uint8_t* bytes, size_t length) {
  check_reply(bytes, length, "every server frame is one well-formed item");
  velk_cbor_reader r;
  velk_cbor_value v;
  int found = 0;
  for (const char* key : {velk_rpc::kAck, velk_rpc::kSig, velk_rpc::kErr, velk_rpc::kFin}) {
    if (velk_cbor_find(&r, bytes, length, key, &v) == 0) ++found;
  }
  check(found == 1, "every server frame carries exactly one reply key");
  return 0;
}

int client_send(velk_rpc_client_req*, const uint8_t* bytes, size_t length) {
  check_reply(bytes, length, "every client frame is one well-formed item");
  return 0;
}

velk_rpc_server_req* g_deferred = nullptr;  // the access check waiting for a decision

void forget_deferred(velk_rpc_server_req* req) {
  if (g_deferred == req) g_deferred = nullptr;
}

void access_check(velk_rpc_server_req* req, const char* op, const char*, void*,
                  velk_rpc_acl_done_fn done) {
  if (strcmp(op, "deferred") == 0 && g_deferred == nullptr) {
    g_deferred = req;
    req->release = forget_deferred;
    return;
  }
  done(req, strcmp(op, "denied") != 0);
}

void echo(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  check(velk_cbor_item_length(args, length) == length, "handlers get one whole argument item");
  velk_rpc_server_send_ack(req, args, length);
}
void fail(velk_rpc_server_req* req, const uint8_t*, size_t) { velk_rpc_server_error(req, 5, "no"); }
void stream(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_rpc_server_emit(req, args, length);
}
void close_now(velk_rpc_server_req* req, const uint8_t*, size_t) { velk_rpc_server_end(req); }
void later(velk_rpc_server_req*, const uint8_t*, size_t) {}

const velk_rpc_handler kHandlers[] = {
    {"echo", "", "", echo},       {"fail", "", "", fail},   {"stream", "", "", stream},
    {"close", "", "", close_now}, {"later", "", "", later}, {"deferred", "", "", echo},
    {"denied", "", "", echo},
};

int g_callbacks = 0;
void on_reply(velk_rpc_client_req*, velk_connection*, const uint8_t*, size_t) { ++g_callbacks; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velk_platform_install_defaults();
  velk_platform_set_printf(quiet);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velk_rpc_server* server = velk_rpc_server_init(nullptr, server_send);
  velk_rpc_server_set_name(server, "fuzz");
  for (const velk_rpc_handler& h : kHandlers) velk_rpc_server_register(server, &h);
  velk_rpc_server_set_acl(server, access_check);
  velk_app_entry apps[2] = {};

  velk_rpc_client client;
  client.name = "fuzz";
  client.send = client_send;
  const uint8_t empty_args[] = {0x80};
  for (const char* op : {"one", "two", "three"}) {
    check(rpc_client_request(&client, op, empty_args, sizeof empty_args, on_reply, &client) != nullptr,
          "requests can be made");
  }

  velk_fuzz::input_reader in(data, size);
  while (!in.empty()) {
    const uint8_t control = in.byte();
    auto frame = in.piece();
    if ((control & 0x80) && g_deferred != nullptr) {
      velk_rpc_server_req* req = g_deferred;
      g_deferred = nullptr;
      req->release = nullptr;
      velk_rpc_server_acl_done(req, (control & 0x40) != 0);
    }
    if (control & 1) {
      const size_t pending = client.pending.size();
      velk_rpc_client_receive(&client, nullptr, frame.data(), frame.size());
      check(client.pending.size() <= pending, "replies never add pending requests");
    } else {
      velk_rpc_server_receive(server, nullptr, &apps[(control >> 1) & 1], frame.data(), frame.size());
    }
    for (const velk_rpc_server_req* req : server->open) {
      check(strcmp(req->op, "stream") == 0 || strcmp(req->op, "later") == 0 ||
                strcmp(req->op, "deferred") == 0,
            "only requests still to be answered stay open");
    }
  }
  velk_rpc_server_release_owner(server, nullptr, &apps[0]);
  velk_rpc_server_release_owner(server, nullptr, &apps[1]);
  check(server->open.empty(), "releasing its apps leaves nothing open");
  check(g_deferred == nullptr, "a released request's pending check is forgotten");
  velk_rpc_client_reset(&client);
  velk_rpc_server_destroy(server);
  return 0;
}
