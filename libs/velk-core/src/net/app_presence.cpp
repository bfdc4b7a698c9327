/*
 * Works out what an app has been told about and who has been told of it, and takes back whatever
 * no longer holds after a change. velk_app_presence_of builds each notice in advance in its
 * offline form, so two snapshots can be compared byte for byte. A caller takes one snapshot,
 * changes what the app may reach, then passes the snapshot to velk_app_presence_withdraw, which
 * takes a second and acts on the difference.
 */
#include "velk/core/net/app_presence.h"

#include <algorithm>
#include <cstring>

#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/core.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/rpc_server.h"

namespace {

constexpr size_t kPushSize = 338;
constexpr size_t kItemSize = 512;

std::vector<uint8_t> wsid_bytes(const uint8_t wsid[32]) { return std::vector<uint8_t>(wsid, wsid + 32); }

// Compares the pointer alone and never reads through it, so it may be given a request that has
// already been released.
bool request_open(velk_rpc_server* server, const velk_rpc_server_req* req) {
  return std::find(server->open.begin(), server->open.end(), req) != server->open.end();
}

}  // namespace

velk_app_presence velk_app_presence_of(velk_core* core, const uint8_t wsid[32]) {
  velk_app_presence presence;
  const velk_app_entry* app = velk_app_registry_find(core, wsid);
  if (app == nullptr) return presence;
  uint8_t buffer[kPushSize];
  // The remote services the app was told of.
  if (velk_tcp_pool* pool = velk_core_tcp_pool(core)) {
    for (int i = 0; i < pool->size(); ++i) {
      const velk_connection* conn = pool->at(i);
      if (conn == nullptr || conn->context_state != VELK_CTX_CONNECTED || conn->contact_request) continue;
      for (const velk_remote_service& s : conn->remote_services) {
        if (!velk_app_wants_service(core, conn, s, *app)) continue;
        // Encoded with online false: the bytes are both the message to send if this pairing is
        // lost and the key by which snapshots are compared.
        size_t n = velk_core_encode_peer_push(conn, s, false, buffer, sizeof buffer);
        if (n > 0) presence.pushes.push_back({wsid_bytes(wsid), std::vector<uint8_t>(buffer, buffer + n)});
      }
    }
  }
  // The local apps it met, both ways.
  velk_app_entry* entries = velk_app_registry(core);
  for (int i = 0; i < kVelkAppRegistrySize; ++i) {
    const velk_app_entry* other = &entries[i];
    if (other == app || !velk_app_entry_in_use(other) || std::strncmp(other->protocols[0], app->protocols[0], 10) != 0) {
      continue;
    }
    // Each pair gives two notices: one tells this app about the other, and one, with the ids
    // swapped, tells the other about this app.
    for (const auto& [l, r] : velk_core_local_pairs(core, wsid, other)) {
      size_t n = velk_core_encode_local_peer(core, l, r, other, false, buffer, sizeof buffer);
      if (n > 0) presence.pushes.push_back({wsid_bytes(wsid), std::vector<uint8_t>(buffer, buffer + n)});
      n = velk_core_encode_local_peer(core, r, l, app, false, buffer, sizeof buffer);
      if (n > 0) presence.pushes.push_back({wsid_bytes(other->wsid), std::vector<uint8_t>(buffer, buffer + n)});
    }
  }
  // The far cores it was announced to.
  if (velk_rpc_server* server = core->c2c_server) {
    for (velk_rpc_server_req* req : server->open) {
      if (std::strcmp(req->op, "peers") == 0 && req->peer != nullptr && velk_app_announced_on(core, *app, req->peer)) {
        presence.announced.push_back(req);
      }
    }
  }
  return presence;
}

void velk_app_presence_withdraw(velk_core* core, const uint8_t wsid[32], const velk_app_presence& before) {
  const velk_app_presence now = velk_app_presence_of(core, wsid);
  for (const velk_app_presence::push& p : before.pushes) {
    // A notice found in both snapshots still holds. With A and B before and only B now, just A is
    // sent.
    if (std::find(now.pushes.begin(), now.pushes.end(), p) != now.pushes.end()) continue;
    send_core_to_app(core, p.target.data(), p.offline.data(), p.offline.size());
  }
  const velk_app_entry* app = velk_app_registry_find(core, wsid);
  velk_rpc_server* server = core->c2c_server;
  // The pushes above carry their own target and go out even if the app has left the registry; the
  // announcement needs its entry for the id and protocol.
  if (app == nullptr || server == nullptr) return;
  uint8_t item[kItemSize];
  size_t n = velk_core_encode_peer_item(*app, false, false, item, sizeof item);
  if (n == 0) return;
  for (velk_rpc_server_req* req : before.announced) {
    if (std::find(now.announced.begin(), now.announced.end(), req) != now.announced.end()) continue;
    // An emit may release requests; each is checked before its turn.
    if (request_open(server, req)) velk_rpc_server_emit(req, item, n);
  }
}
