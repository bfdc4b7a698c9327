// The core-to-core servers and the connections' RPC client: requests and
// replies travel wrapped as {req: bytes} and {res: bytes}.
#include <cstring>
#include <vector>

#include "velk/core/app/app_rpc.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/messages.h"
#include "velk/core/platform.h"
#include "velk/core/rpc_format.h"

namespace {

// Registration order is the servers' op order.
const velk_rpc_handler kCoreToCoreOps[] = {
    {"peers", nullptr, nullptr, velk_core_op_peers},
    {"signals", nullptr, nullptr, velk_api_signals},
    {"send", nullptr, nullptr, velk_core_op_send},
    {"iceOffer", nullptr, nullptr, velk_core_op_ice_offer},
};
// Served only on connections marked as contact requests; velk_core_c2c_receive picks the server by
// that mark, so these ops cannot be called on an ordinary link.
const velk_rpc_handler kInsecureOps[] = {
    {"contactRequest", nullptr, nullptr, velk_core_op_contact_request},
    {"contactRequestResult", nullptr, nullptr, velk_core_op_contact_request_result},
};
// An op added to kCoreToCoreOps must be named here too, or velk_core_c2c_acl refuses it.
const char* const kAllowedOps[] = {"send", "peers", "signals", "iceOffer"};

velk_rpc_server* make_server(velk_core* core, const char* name) {
  velk_rpc_server* server = velk_rpc_server_init(core, velk_core_connection_send);
  if (server != nullptr) velk_rpc_server_set_name(server, name);
  return server;
}

// The pool must vouch for the pointer before context_state is read; with the order reversed, a
// stale pointer would be followed.
bool is_live_slot(velk_core* core, const velk_connection* conn) {
  velk_tcp_pool* pool = velk_core_tcp_pool(core);
  return pool != nullptr && conn != nullptr && pool->is_valid(conn) && conn->context_state != VELK_CTX_FREE;
}

}  // namespace

// Sets up both servers. If either cannot be made, neither gets its ops. The access check is set on
// the core-to-core server alone.
void velk_core_c2c_init(velk_core* core) {
  core->c2c_server = make_server(core, "core-to-core");
  core->insecure_server = make_server(core, "c2c insecure");
  if (core->c2c_server == nullptr || core->insecure_server == nullptr) return;
  velk_rpc_server_set_acl(core->c2c_server, velk_core_c2c_acl);
  for (const velk_rpc_handler& op : kCoreToCoreOps) velk_rpc_server_register(core->c2c_server, &op);
  for (const velk_rpc_handler& op : kInsecureOps) velk_rpc_server_register(core->insecure_server, &op);
}

// Permits the "call" action on the listed ops and refuses everything else. Each path calls done
// exactly once, with 1 to permit and 0 to refuse.
void velk_core_c2c_acl(velk_rpc_server_req* req, const char* op, const char* action, void*,
                       velk_rpc_acl_done_fn done) {
  if (std::strcmp(action, "call") != 0) {
    velk_log("core2core ACL check for op %s, test for illegal permission %s", op, action);
    done(req, 0);
    return;
  }
  for (const char* allowed : kAllowedOps) {
    if (std::strncmp(op, allowed, velk_rpc::kOpMax) == 0) {
      done(req, 1);
      return;
    }
  }
  done(req, 0);
}

void velk_core_c2c_receive(velk_core* core, velk_connection* conn, const uint8_t* frame, size_t length) {
  velk_rpc_server* server = conn->contact_request ? core->insecure_server : core->c2c_server;
  if (server != nullptr) velk_rpc_server_receive(server, conn, nullptr, frame, length);
}

// Replies go to the connection's own client, which matches them with the requests it sent, whereas
// incoming requests go to one of the shared servers.
void velk_core_c2c_reply(velk_core*, velk_connection* conn, const uint8_t* frame, size_t length) {
  velk_rpc_client_receive(&conn->rpc, conn, frame, length);
}

// The send function of both servers; the context is the request being answered. A reply may come
// long after its request, so the connection is checked again here, and -1 reports that nothing was
// sent.
int velk_core_connection_send(void* send_context, const uint8_t* frame, size_t length) {
  auto* req = static_cast<velk_rpc_server_req*>(send_context);
  velk_core* core = static_cast<velk_core*>(req->server->context);
  if (!is_live_slot(core, req->peer)) {
    velk_log("velk_core_connection_send: The connection is null, bailing.");
    return -1;
  }
  std::vector<uint8_t> wrapped;
  if (!velk_c2c_wrap("res", frame, length, &wrapped)) {
    velk_log("velk_core_connection_send: response too large");
    return -1;
  }
  return velk_core_send(req->peer, wrapped.data(), wrapped.size());
}

// The send function for a connection's RPC client. It returns 1 for a request refused before
// sending; otherwise the result of velk_core_send decides.
int velk_core_rpc_client_send(velk_rpc_client_req* req, const uint8_t* frame, size_t length) {
  if (req == nullptr) {
    velk_log("velk_core_rpc_client_send: req is NULL");
    return 1;
  }
  if (req->client == nullptr) {
    velk_log("velk_core_rpc_client_send: req->client is NULL");
    return 1;
  }
  auto* conn = static_cast<velk_connection*>(req->client->context);
  if (conn == nullptr) {
    velk_log("velk_core_rpc_client_send: req->client->context is NULL");
    return 1;
  }
  if (conn->core == nullptr) {
    velk_log("velk_core_rpc_client_send: connection->core is NULL");
    return 1;
  }
  if (!is_live_slot(conn->core, conn)) {
    velk_log("velk_core_rpc_client_send: connection is invalid");
    return 1;
  }
  // Tested apart from the wrapping so that the log tells an oversized request from an encoding
  // error.
  if (length > kVelkMaxWrapped) {
    velk_log("velk_core_rpc_client_send: request too large");
    return 1;
  }
  std::vector<uint8_t> wrapped;
  if (!velk_c2c_wrap("req", frame, length, &wrapped)) {
    velk_log("velk_core_rpc_client_send: CBOR error");
    return 1;
  }
  int rc = velk_core_send(conn, wrapped.data(), wrapped.size());
  // A frame partly written is on its way; everything else did not leave.
  return rc == -3 ? 0 : rc;
}

// Sends a request without registering it with conn->rpc, so no callback will run for it. The
// arguments are inserted raw and must already be encoded CBOR.
int velk_core_send_request_without_reply(velk_connection* conn, const char* op, const uint8_t* args,
                                         size_t args_length) {
  // The 32 spare bytes hold the keys and CBOR headers: "send" with 100 bytes of arguments gets
  // 136.
  std::vector<uint8_t> frame(args_length + std::strlen(op) + 32);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, frame.data(), frame.size());
  velk_cbor_append_string(&w, velk_rpc::kOp, op);
  velk_cbor_append_raw(&w, velk_rpc::kArgs, args, args_length);
  size_t n = velk_cbor_writer_finish(&w);
  std::vector<uint8_t> wrapped;
  if (n == 0 || !velk_c2c_wrap("req", frame.data(), n, &wrapped)) return 1;
  return velk_core_send(conn, wrapped.data(), wrapped.size());
}

// Must run while conn is still valid. Requests made by this side and those received from the far
// one both hold the connection, so the client's are cancelled and both servers release theirs.
void velk_core_c2c_connection_closed(velk_core* core, velk_connection* conn) {
  velk_rpc_client_cancel_context(&conn->rpc, conn);
  for (velk_rpc_server* server : {core->c2c_server, core->insecure_server}) {
    if (server != nullptr) velk_rpc_server_release_owner(server, conn, nullptr);
  }
}

// A slot can be reused for another link at the same address, so code that kept a pointer must also
// compare the cid it saw then.
bool velk_core_connection_live(velk_core* core, const velk_connection* conn, uint32_t cid) {
  return is_live_slot(core, conn) && conn->cid == cid;
}
