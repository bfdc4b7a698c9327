// Introspection and host operations: methods, version, permissions, host.*.
#include <cstring>
#include <vector>

#include "app_ops.h"
#include "velk/core/app/app_format.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"

namespace velk_app_ops {

namespace {
// Fixed, while the reply grows with each registered handler, its signature and its doc text. When
// it no longer fits, the whole operation answers with an error, so this has to grow along with
// them.
constexpr size_t kMethodsBufferSize = 8192;
// One less than the array, which leaves room for the terminator.
constexpr size_t kHostNameMax = kVelkHostNameSize - 1;
}  // namespace

void methods(velk_rpc_server_req* req, const uint8_t*, size_t) {
  std::vector<uint8_t> buffer(kMethodsBufferSize);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  // The reply is a map keyed by operation name. A handler with neither signature nor doc still
  // appears, with an empty map, so the listing stays complete.
  for (const velk_rpc_handler* entry : req->server->handlers) {
    velk_cbor_open_map(&w, entry->op);
    if (entry->signature != nullptr) velk_cbor_append_string(&w, "args", entry->signature);
    if (entry->doc != nullptr) velk_cbor_append_string(&w, "doc", entry->doc);
    velk_cbor_close_map(&w);
  }
  size_t n = velk_cbor_writer_finish(&w);
  // A length of 0 is the writer's sign that the buffer was too small. The partial reply is not
  // sent.
  if (n == 0) {
    velk_log("methods: CBOR buffer overflow (buf=%zu)", buffer.size());
    velk_rpc_server_error(req, 500, "methods response too large");
    return;
  }
  velk_rpc_server_send_ack(req, buffer.data(), n);
}

void version(velk_rpc_server_req* req, const uint8_t*, size_t) {
  uint8_t buffer[16];
  velk_cbor_writer w;
  // The reply is a single string with no map around it, hence the bare writer. In CBOR a text this
  // short has a one-byte header, so 16 bytes hold a version of up to 15 characters.
  velk_cbor_writer_init_bare(&w, buffer, sizeof buffer);
  velk_cbor_root_string(&w, velk_app_wire::kVersion);
  velk_rpc_server_send_ack(req, buffer, velk_cbor_writer_finish(&w));
}

void permissions(velk_rpc_server_req* req, const uint8_t*, size_t) {
  if (req->app == nullptr) {
    velk_rpc_server_error(req, 500, "App context not available");
    return;
  }
  // An app without a stored record is not an error: it is reported as no admin with an empty
  // identity list, which is why the code below tests record each time.
  const velk_app_perm* record = velk_app_perm_find(core_of(req), req->app->wsid);
  uint8_t buffer[64 + kVelkAppMaxIdentities * 40];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bool(&w, "admin", record != nullptr && record->admin);
  velk_cbor_open_array(&w, "identities");
  for (int i = 0; record != nullptr && i < record->identity_count; ++i) {
    velk_cbor_append_bytes_item(&w, record->identities[i], 32);
  }
  velk_cbor_close_array(&w);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("CBOR error in permissions");
    velk_rpc_server_error(req, 500, "Internal error");
    return;
  }
  velk_rpc_server_send_ack(req, buffer, n);
}

void host_config(velk_rpc_server_req* req, const uint8_t*, size_t) {
  uint8_t host_id[32];
  velk_core_host_id(core_of(req), host_id);
  uint8_t buffer[96];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "version", velk_app_wire::kVersion);
  velk_cbor_append_bytes(&w, "hid", host_id, sizeof host_id);
  velk_rpc_server_send_ack(req, buffer, velk_cbor_writer_finish(&w));
}

void host_get(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_core* core = core_of(req);
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  uint8_t buffer[160];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bytes(&w, "hid", host_id, sizeof host_id);
  velk_cbor_append_int(&w, "port", velk_core_port(core));
  // The key is present only once a name is set, so its absence tells the caller that the host has
  // none.
  if (core->host_name[0] != '\0') velk_cbor_append_string(&w, "name", core->host_name);
  velk_rpc_server_send_ack(req, buffer, velk_cbor_writer_finish(&w));
}

void host_set_name(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  auto v = arg(args, length, 0);
  if (!v || !velk_walk::text(*v)) {
    velk_rpc_server_error(req, 400, "Argument 1 must be string");
    return;
  }
  char name[kVelkHostNameSize];
  // Read into a local array first, so a name that is too long leaves the current one in place.
  if (!text_at_most(*v, name, kHostNameMax)) {
    velk_rpc_server_error(req, 400, "Name too long");
    return;
  }
  velk_core* core = core_of(req);
  // The new name must be in the core before the two calls that follow, because they receive only
  // the core and have no other way to learn it.
  memcpy(core->host_name, name, sizeof name);
  velk_core_config_save(core);
  velk_core_refresh_own_hosts(core);
  uint8_t buffer[16];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bool(&w, "success", 1);
  velk_rpc_server_send_ack(req, buffer, velk_cbor_writer_finish(&w));
}

void host_skip_connection_acl(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  // Only a real boolean is accepted; a missing argument is refused and does not count as false, so
  // the state never changes by omission.
  std::optional<bool> set = arg_bool(args, length, 0);
  if (!set) {
    velk_rpc_server_error(req, 306, "Argument must be bool");
    return;
  }
  bool flag = *set;
  // Takes effect in memory. Unlike host_set_name, this operation does not save the config itself.
  core_of(req)->claim = flag ? 1 : 0;
  // The same text goes to the log and to the caller. The longer one has 43 characters, so with its
  // header and the key it takes about 49 of the 96 bytes below.
  const char* msg = flag ? "Warning: the core is set to insecure state!"
                         : "Note: the core is set to secure state.";
  velk_log("%s", msg);
  uint8_t buffer[96];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "msg", msg);
  velk_rpc_server_send_ack(req, buffer, velk_cbor_writer_finish(&w));
}

}  // namespace velk_app_ops
