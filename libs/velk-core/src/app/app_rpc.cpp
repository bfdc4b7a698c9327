/*
 * Carries requests between local apps and the core, and tells apps and linked peers about changes.
 * A frame from a logged-in app enters at velk_core_app_frame and is either a readiness
 * announcement, which sets off signals and peer pushes, or a request for core->app_server, whose
 * replies return through velk_core_app_rpc_send. Named signals travel on requests held open under
 * the "signals" op, while peer and writable pushes go straight to the app's link. Apps waiting for
 * a connection to become writable sit in a file-level map keyed by connection, so
 * velk_core_forget_writable_waiters has to run when a connection goes away.
 */
#include "velk/core/app/app_rpc.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/platform.h"
#include "velk/core/services.h"

namespace {

constexpr size_t kSignalBufferSize = 1024;
// Four 32-byte ids cost 39 bytes each in CBOR (5 for a four-letter key, 2 for the byte string
// header, 32 of data), 156 in all. The protocol text is the part that varies in length.
constexpr size_t kPeerPushBufferSize = 338;
// Three ids at 39 bytes each make 117, which leaves 43 bytes for the other keys, the type text and
// the map headers.
constexpr size_t kWritableBufferSize = 160;
constexpr const char* kSignalsOp = "signals";

// Stands in until a source is set, so g_local_uids can be called without a null check.
std::vector<velk_uid> no_local_uids(velk_core*) { return {}; }
velk_local_uids_fn g_local_uids = no_local_uids;

struct writable_waiters {
  // By app id, not registry entry: an entry freed and taken by another app
  // must not pass the push on to it.
  std::vector<velk_id32> apps;
  size_t cursor = 0;  // where the next signal starts
};
// Keyed by the connection's address: an entry left behind would pass its waiters to a later
// connection allocated at the same place.
std::unordered_map<velk_connection*, writable_waiters> g_waiters;

bool same_wsid(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

// Writes an array holding one text, the signal's name. Callers take a length of 0 as failure and
// send nothing.
size_t encode_signal(const char* name, uint8_t* buffer, size_t size) {
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer, size);
  velk_cbor_root_array(&w);
  velk_cbor_append_text_item(&w, name);
  return velk_cbor_writer_finish(&w);
}

// Emits on every open "signals" request of the app server that `wanted`
// accepts. A send may release requests, so walk a copy.
template <typename Pred>
void emit_to_apps(velk_core* core, const uint8_t* value, size_t length, Pred wanted,
                  bool first_only) {
  velk_rpc_server* server = core->app_server;
  if (server == nullptr) return;
  // The copy holds bare pointers, so each one is looked up in the live list before it is
  // dereferenced; a request released by an earlier emit is found missing there and skipped.
  std::vector<velk_rpc_server_req*> snapshot(server->open.begin(), server->open.end());
  for (velk_rpc_server_req* req : snapshot) {
    bool still_open = false;
    for (velk_rpc_server_req* open : server->open) still_open = still_open || open == req;
    if (!still_open || strcmp(req->op, kSignalsOp) != 0 || req->app == nullptr) continue;
    if (!wanted(req->app)) continue;
    velk_rpc_server_emit(req, value, length);
    // Stops after the first request that was sent to, not the first one looked at: closed, foreign
    // and unwanted requests before it do not count.
    if (first_only) return;
  }
}

// A peer hears a signal only when it is about the local identity its link
// is for: a contact of one identity learns nothing of the others on this
// core, nor of the core's own doings (apps, links, the local network).
void emit_to_peers(velk_core* core, const uint8_t* value, size_t length, const uint8_t* about) {
  if (core->c2c_server == nullptr || about == nullptr) return;
  velk_rpc_server_emit_all(core->c2c_server, kSignalsOp, value, length, [about](const velk_rpc_server_req& req) {
    return req.peer != nullptr && memcmp(req.peer->luid.data(), about, 32) == 0;
  });
}

// Admin apps, and apps that may act for `about` (any granted identity when
// the signal is about none).
bool app_hears(velk_core* core, const velk_app_entry* e, const uint8_t* about) {
  if (e->admin) return true;
  const velk_app_perm* record = velk_app_perm_find(core, e->wsid);
  if (record == nullptr) return false;
  // A signal about no identity reaches an app with at least one grant; a signal about one identity
  // needs a grant for exactly that one.
  return about == nullptr ? record->identity_count > 0 : velk_app_perm_has_identity(core, e->wsid, about);
}

}  // namespace

void velk_core_set_local_uids_source(velk_local_uids_fn source) {
  // Null restores the empty default rather than leaving a null pointer to be called.
  g_local_uids = source != nullptr ? source : no_local_uids;
}

void velk_core_app_rpc_init(velk_core* core) {
  velk_rpc_server* server = velk_rpc_server_init(core, velk_core_app_rpc_send);
  if (server == nullptr) return;
  velk_rpc_server_set_name(server, "core-from-app");
  for (const velk_app_op& op : velk_app_op_table()) velk_rpc_server_register(server, &op.entry);
  // Published only once the ops are registered. If the server could not be created,
  // core->app_server is not set here, and the functions that use it return early on null.
  core->app_server = server;
}

// Output callback of the app server, with the request itself as context. A result of 0 means the
// bytes were handed on, not that the app got them: send_core_to_app drops them when no slot is
// bound to that app.
int velk_core_app_rpc_send(void* context, const uint8_t* data, size_t length) {
  auto* req = static_cast<velk_rpc_server_req*>(context);
  if (req->app == nullptr) return -1;
  auto* core = static_cast<velk_core*>(req->server->context);
  send_core_to_app(core, req->app->wsid, data, length);
  return 0;
}

void velk_core_app_frame(velk_core* core, const uint8_t app_id[32], const uint8_t* frame,
                         size_t length) {
  velk_core_service_ready(core, app_id, frame, length);
}

// Sorts a frame by its "ready" key: a boolean makes it an announcement, while a missing key or
// another type sends it to the RPC server. On true, admins hear "app", the peers already connected
// are announced, and then this app and the local apps with a matching protocol are told of each
// other.
void velk_core_service_ready(velk_core* core, const uint8_t app_id[32], const uint8_t* frame,
                             size_t length) {
  velk_cbor_reader r;
  velk_cbor_value ready;
  if (velk_cbor_find(&r, frame, length, "ready", &ready) != 0 ||
      velk_cbor_type(&ready) != VELK_CBOR_TYPE_BOOLEAN) {
    velk_core_app_rpc_receive(core, app_id, frame, length);
    return;
  }
  uint8_t flag = 0;
  if (velk_cbor_get_bool(&ready, &flag) != 0 || !flag) {
    velk_log("'ready: false' from service, what does that mean?!");
    return;
  }
  velk_core_signal_admins(core, "app");
  velk_app_entry* self = velk_app_registry_find(core, app_id);
  if (self != nullptr) velk_core_signal_peer_online(core, self, true);
  if (velk_tcp_pool* pool = velk_core_tcp_pool(core)) {
    for (int i = 0; i < pool->size(); ++i) {
      velk_connection* conn = pool->at(i);
      // Links that are not fully connected, or that are flagged as contact requests, are not
      // announced.
      if (conn != nullptr && conn->context_state == VELK_CTX_CONNECTED && !conn->contact_request) {
        velk_core_signal_connection_peers(core, conn, true);
      }
    }
  }
  if (self == nullptr) {
    velk_log("Error getting service entry");
    return;
  }
  velk_app_entry* entries = velk_app_registry(core);
  for (int i = 0; i < kVelkAppRegistrySize; ++i) {
    velk_app_entry* other = &entries[i];
    if (other == self || !velk_app_entry_in_use(other)) continue;
    // Compares at most 10 characters: "abcdefghij-1" matches "abcdefghij-2", but "abc" does not
    // match "abcd", since the end of a shorter name counts too.
    if (strncmp(other->protocols[0], self->protocols[0], 10) != 0) continue;
    // One push each way: the first argument is the app that is told, the entry is the app it is
    // told about.
    velk_core_signal_peer(core, self->wsid, other, true);
    velk_core_signal_peer(core, other->wsid, self, true);
  }
}

void velk_core_app_rpc_receive(velk_core* core, const uint8_t app_id[32], const uint8_t* frame,
                               size_t length) {
  velk_app_entry* entry = velk_app_registry_find(core, app_id);
  // The entry can be gone, or the server not yet set up; the frame is then dropped without an
  // answer.
  if (entry == nullptr || core->app_server == nullptr) return;
  velk_rpc_server_receive(core->app_server, nullptr, entry, frame, length);
}

// Open requests keep a pointer to the registry entry, and emit_to_apps reads through it, so this
// must run before the entry is freed or reused.
void velk_core_app_rpc_drop_app(velk_core* core, velk_app_entry* entry) {
  if (core->app_server != nullptr) velk_rpc_server_release_owner(core->app_server, nullptr, entry);
}

// Confirms with "ok" and does not end the request: later signals are emitted on it for as long as
// it is in the server's open list.
void velk_api_signals(velk_rpc_server_req* req, const uint8_t*, size_t) {
  uint8_t ok[16];
  size_t n = encode_signal("ok", ok, sizeof ok);
  velk_rpc_server_emit(req, ok, n);
}

void velk_core_signal_admins(velk_core* core, const char* name) { velk_core_signal_admins_about(core, name, nullptr); }

void velk_core_signal_admins_about(velk_core* core, const char* name, const uint8_t* about) {
  uint8_t buffer[kSignalBufferSize];
  size_t n = encode_signal(name, buffer, sizeof buffer);
  if (n > 0) velk_core_signal_admins_value(core, buffer, n, about);
}

// Admin apps get the value whatever `about` says; it only selects the peers, and null leaves them
// out altogether.
void velk_core_signal_admins_value(velk_core* core, const uint8_t* value, size_t length,
                                   const uint8_t* about) {
  emit_to_apps(
      core, value, length, [](const velk_app_entry* e) { return e->admin != 0; }, false);
  emit_to_peers(core, value, length, about);
}

void velk_core_signal_apps(velk_core* core, const char* name) { velk_core_signal_apps_about(core, name, nullptr); }

void velk_core_signal_apps_about(velk_core* core, const char* name, const uint8_t* about) {
  uint8_t buffer[kSignalBufferSize];
  size_t n = encode_signal(name, buffer, sizeof buffer);
  if (n == 0) return;
  emit_to_apps(
      core, buffer, n, [core, about](const velk_app_entry* e) { return app_hears(core, e, about); }, false);
  emit_to_peers(core, buffer, n, about);
}

void velk_core_signal_app(velk_core* core, const uint8_t wsid[32], const char* name) {
  uint8_t buffer[kSignalBufferSize];
  size_t n = encode_signal(name, buffer, sizeof buffer);
  if (n > 0) velk_core_signal_app_value(core, wsid, buffer, n);
}

// An app with several open "signals" requests gets the value once, on the first of them.
void velk_core_signal_app_value(velk_core* core, const uint8_t wsid[32], const uint8_t* value,
                                size_t length) {
  emit_to_apps(
      core, value, length, [wsid](const velk_app_entry* e) { return same_wsid(e->wsid, wsid); }, true);
}

// Lists (l, r) pairs where l is granted to the target and r to the other app. With local
// identities A and B, a target granted both and another app granted only B, the candidates are (A,
// B) and (B, B); each stays only if both apps may reach across it. An app paired with itself, or
// with one of another class, gives an empty list.
std::vector<std::pair<velk_uid, velk_uid>> velk_core_local_pairs(velk_core* core, const uint8_t target_wsid[32],
                                                                 const velk_app_entry* other) {
  std::vector<std::pair<velk_uid, velk_uid>> pairs;
  if (same_wsid(target_wsid, other->wsid) || !velk_app_same_class(core, target_wsid, other->wsid)) return pairs;
  std::vector<velk_uid> uids = g_local_uids(core);
  for (const velk_uid& l : uids) {
    if (!velk_app_has_identity(core, target_wsid, l.data())) continue;
    for (const velk_uid& r : uids) {
      if (!velk_app_has_identity(core, other->wsid, r.data())) continue;
      // Both ends deal with each other: one identity, or two that are
      // contacts the settings of each app show.
      if (!velk_app_may_reach(core, target_wsid, l.data(), r.data()) ||
          !velk_app_may_reach(core, other->wsid, r.data(), l.data())) {
        continue;
      }
      pairs.emplace_back(l, r);
    }
  }
  return pairs;
}

// Described from the receiving app's side: luid is its own identity, ruid and rsid belong to the
// other app. The host id is this core's own, because both apps run on it.
size_t velk_core_encode_local_peer(velk_core* core, const velk_uid& luid, const velk_uid& ruid,
                                   const velk_app_entry* other, bool online, uint8_t* out, size_t size) {
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out, size);
  velk_cbor_append_string(&w, "type", "peer");
  velk_cbor_open_map(&w, "peer");
  velk_cbor_append_bytes(&w, "luid", luid.data(), 32);
  velk_cbor_append_bytes(&w, "ruid", ruid.data(), 32);
  velk_cbor_append_bytes(&w, "rsid", other->wsid, 32);
  velk_cbor_append_bytes(&w, "rhid", host_id, 32);
  velk_cbor_append_string(&w, "protocol", other->protocols[0]);
  velk_cbor_append_string(&w, "type", "N");
  velk_cbor_append_bool(&w, "online", online);
  return velk_cbor_writer_finish(&w);
}

// Sends one push per identity pair, so an app may get several for the same neighbour, or none.
void velk_core_signal_peer(velk_core* core, const uint8_t target_wsid[32],
                           const velk_app_entry* other, bool online) {
  for (const auto& [l, r] : velk_core_local_pairs(core, target_wsid, other)) {
    uint8_t buffer[kPeerPushBufferSize];
    size_t n = velk_core_encode_local_peer(core, l, r, other, online, buffer, sizeof buffer);
    if (n > 0) send_core_to_app(core, target_wsid, buffer, n);
  }
}

void velk_core_mark_writable_waiter(velk_core* core, velk_connection* conn,
                                    const velk_app_entry* entry) {
  // Checked before the map is touched, so an app no longer registered does not create an empty
  // waiter record for the connection.
  if (velk_app_registry_find(core, entry->wsid) == nullptr) return;
  std::vector<velk_id32>& apps = g_waiters[conn].apps;
  // Apps that left since they waited make room: the list stays as short as
  // the registry.
  std::erase_if(apps, [&](const velk_id32& w) { return velk_app_registry_find(core, w.data()) == nullptr; });
  const velk_id32 wsid = velk_id32_from(entry->wsid);
  if (std::find(apps.begin(), apps.end(), wsid) == apps.end()) apps.push_back(wsid);
}

// Each wait is good for one push: the list is emptied up front, even if encoding then fails, and
// an app has to be marked again to hear of the next chance.
void velk_core_signal_writable(velk_core* core, velk_connection* conn) {
  auto found = g_waiters.find(conn);
  if (found == g_waiters.end() || found->second.apps.empty()) return;
  const std::vector<velk_id32> apps = std::move(found->second.apps);
  // A moved-from vector has no guaranteed content, so it is emptied explicitly.
  found->second.apps.clear();
  velk_connection_facts facts = core->services.pool->facts(conn);
  uint8_t buffer[kWritableBufferSize];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "type", "writable");
  velk_cbor_open_map(&w, "peer");
  velk_cbor_append_bytes(&w, "luid", facts.luid.data(), 32);
  velk_cbor_append_bytes(&w, "ruid", facts.ruid.data(), 32);
  velk_cbor_append_bytes(&w, "rhid", facts.rhid.data(), 32);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0) {
    velk_log("writable: cbor encode failed");
    return;
  }
  // Round-robin: each signal of this connection starts one waiter later, so
  // no app is always served last. Only an app still here that may still
  // reach the link's peer is told.
  const size_t start = found->second.cursor % apps.size();
  for (size_t k = 0; k < apps.size(); ++k) {
    const velk_id32& wsid = apps[(start + k) % apps.size()];
    if (velk_app_registry_find(core, wsid.data()) == nullptr ||
        !velk_app_may_reach(core, wsid.data(), facts.luid.data(), facts.ruid.data())) {
      continue;
    }
    send_core_to_app(core, wsid.data(), buffer, n);
  }
  found->second.cursor = start + 1;
}

void velk_core_forget_writable_waiters(velk_connection* conn) { g_waiters.erase(conn); }
