// Services across a link: each core announces its apps ("peers"), tells the
// other when one comes or goes, and delivers app payloads ("send"); local
// apps hear of the peer's services through "peer" pushes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../ops/op_support.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"

namespace {

using velk_ops::core_of;

// Protocol names are compared over this many characters, and a buffer for one needs a further byte
// for the terminator.
constexpr size_t kProtocolMax = 10;
constexpr size_t kPeerNameMax = 255;
constexpr size_t kPeerItemSize = 512;
constexpr size_t kPeerPushSize = 338;
constexpr size_t kFramePushOverhead = 438;
constexpr int kErrSendArgs = 41;

bool same_protocol(const char* a, const char* b) { return std::strncmp(a, b, kProtocolMax) == 0; }

}  // namespace

// Builds the "peer" push for one remote service; callers take a return of 0 as a failure to
// encode. The presence snapshots compare these bytes, so the output must depend on nothing but the
// ids, the protocol and the online flag. A field that changed between calls, such as a counter,
// would make every earlier push look withdrawn.
size_t velk_core_encode_peer_push(const velk_connection* conn, const velk_remote_service& s, bool online,
                                  uint8_t* out, size_t size) {
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out, size);
  velk_cbor_append_string(&w, "type", "peer");
  velk_cbor_open_map(&w, "peer");
  velk_cbor_append_bytes(&w, "luid", conn->luid.data(), 32);
  velk_cbor_append_bytes(&w, "ruid", conn->ruid.data(), 32);
  velk_cbor_append_bytes(&w, "rhid", conn->rhid.data(), 32);
  velk_cbor_append_bytes(&w, "rsid", s.rsid, 32);
  velk_cbor_append_string(&w, "protocol", s.protocol);
  velk_cbor_append_bool(&w, "online", online);
  velk_cbor_close_map(&w);
  return velk_cbor_writer_finish(&w);
}

namespace {

// True for a service that speaks an admin protocol without carrying the admin mark. Such a service
// belongs to neither class, so no app is told of it.
bool unmarked_admin(velk_core* core, const velk_remote_service& s) {
  return !s.admin && velk_app_admin_protocol(core, s.protocol);
}

}  // namespace

// The far app may be listed under several protocols with the same rsid; one unmarked admin entry
// among them is enough.
bool velk_far_app_unmarked_admin(velk_core* core, const velk_connection* conn, const uint8_t rsid[32]) {
  return std::any_of(conn->remote_services.begin(), conn->remote_services.end(), [&](const velk_remote_service& s) {
    return std::memcmp(s.rsid, rsid, 32) == 0 && unmarked_admin(core, s);
  });
}

// Checks class and reach, but not the protocol, which callers match first or alongside. An admin
// app hears of marked services only, an ordinary app of unmarked ones only, and in both cases the
// app must be allowed to reach this pair of local and remote users.
bool velk_app_hears_service(velk_core* core, const velk_connection* conn, const velk_remote_service& s,
                            const velk_app_entry& app) {
  return (app.admin != 0) == s.admin && !unmarked_admin(core, s) &&
         velk_app_may_reach(core, app.wsid, conn->luid.data(), conn->ruid.data());
}

// The same test serves the first listing in velk_core_op_peers and the later changes in
// velk_core_signal_peer_online, so a far core hears of a departure under the rule by which it
// heard of the arrival. An admin app passes the class test whatever its protocol; an ordinary app
// passes only if its protocol is not an admin one.
bool velk_app_announced_on(velk_core* core, const velk_app_entry& app, const velk_connection* conn) {
  // An older far core would take such an app for one of its dashboard's
  // peers: it marks nothing and checks no mark.
  return velk_app_entry_in_use(&app) && app.protocols[0][0] != '\0' &&
         (app.admin != 0 || !velk_app_admin_protocol(core, app.protocols[0])) &&
         velk_app_may_reach(core, app.wsid, conn->luid.data(), conn->ruid.data());
}

// The name goes out with the full listing only; notices of a change leave it out, and
// peers_callback accepts an item without one. Callers take 0 as a failure to encode.
size_t velk_core_encode_peer_item(const velk_app_entry& app, bool with_name, bool online, uint8_t* out,
                                  size_t size) {
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out, size);
  velk_cbor_append_bytes(&w, "rsid", app.wsid, 32);
  if (with_name) velk_cbor_append_string(&w, "name", app.name);
  velk_cbor_append_string(&w, "protocol", app.protocols[0]);
  velk_cbor_append_bool(&w, "online", online);
  // The far core pairs it with its apps of the same class only; an app
  // without the mark is never taken for an admin app.
  if (app.admin) velk_cbor_append_bool(&w, "admin", 1);
  return velk_cbor_writer_finish(&w);
}

namespace {

// Returns false so that a check can log, answer the request and report failure in one expression.
// The request is answered by then, so the caller must return without sending an ack.
bool fail_send(velk_rpc_server_req* req, const char* message) {
  velk_log("send_op_handler: %s", message);
  velk_rpc_server_error(req, kErrSendArgs, message);
  return false;
}

// A 32-byte id argument of "send"; false after answering.
bool send_id(velk_rpc_server_req* req, const velk_walk::Cursor* c, const char* name, uint8_t out[32]) {
  auto b = c ? velk_walk::bytes(*c) : std::nullopt;
  if (!b) return fail_send(req, (std::string(name) + " not Buffer.").c_str());
  if (b->size() != 32) return fail_send(req, (std::string(name) + " not Buffer(32).").c_str());
  std::memcpy(out, b->data(), 32);
  return true;
}

// Takes one item of the far core's "peers" stream: it checks the fields, updates
// conn->remote_services, then tells the local apps concerned. The request stays open after the
// first listing, so later arrivals and departures come through here too. An item lacking a valid
// protocol, rsid or online flag is logged and dropped before the list is touched.
void peers_callback(velk_rpc_client_req* req, velk_connection* conn, const uint8_t* frame, size_t length) {
  if (req->fin) return;
  velk_core* core = conn->core;
  auto root = velk_walk::root(frame, length);
  auto data = root ? velk_walk::get(*root, "data") : std::nullopt;
  auto field = [&](const char* key) { return data ? velk_walk::get(*data, key) : std::nullopt; };
  auto protocol = field("protocol");
  auto protocol_text = protocol ? velk_walk::text(*protocol) : std::nullopt;
  // A name over the limit is refused, not cut, since a shortened one could match a different
  // protocol.
  if (!protocol_text || protocol_text->size() > kProtocolMax) {
    velk_log("No data.protocol in peers_callback!");
    return;
  }
  auto rsid = field("rsid");
  auto rsid_bytes = rsid ? velk_walk::bytes(*rsid) : std::nullopt;
  if (!rsid_bytes || rsid_bytes->size() != 32) {
    velk_log("No data.rsid in peers_callback!");
    return;
  }
  auto online_value = field("online");
  auto online = online_value ? velk_walk::boolean(*online_value) : std::nullopt;
  if (!online) {
    velk_log("No data.online in peers_callback!");
    return;
  }
  auto admin_value = field("admin");
  velk_remote_service service;
  std::memcpy(service.rsid, rsid_bytes->data(), 32);
  std::memcpy(service.protocol, protocol_text->data(), protocol_text->size());
  // The name is optional and never fails the item: one over kPeerNameMax is ignored, and a shorter
  // one is cut if needed to leave the last byte of the field free.
  if (auto name = field("name")) {
    if (auto text = velk_walk::text(*name); text && text->size() <= kPeerNameMax) {
      std::memcpy(service.name, text->data(), std::min<size_t>(text->size(), sizeof service.name - 1));
    }
  }
  // A missing or non-boolean mark counts as false, so a service is an admin one only when the far
  // core says so outright.
  service.admin = admin_value && velk_walk::boolean(*admin_value).value_or(false);
  // The list holds what is online now: an app that went away, or was
  // withdrawn, is never told again to an app that comes later.
  auto same_service = [&](const velk_remote_service& s) {
    return std::memcmp(s.rsid, service.rsid, 32) == 0 && std::strcmp(s.protocol, service.protocol) == 0;
  };
  auto listed = std::find_if(conn->remote_services.begin(), conn->remote_services.end(), same_service);
  // A repeated online item refreshes the mark instead of adding a second entry. Online, online,
  // offline for one rsid and protocol therefore gives one entry, still one entry, then none.
  if (!*online) {
    std::erase_if(conn->remote_services, same_service);
  } else if (listed != conn->remote_services.end()) {
    listed->admin = service.admin;
  } else {
    conn->remote_services.push_back(service);
  }

  // The push is built from the item just received, not from the list, so an offline item is passed
  // on even if the service was not listed.
  uint8_t push[kPeerPushSize];
  size_t n = velk_core_encode_peer_push(conn, service, *online, push, sizeof push);
  if (n == 0) return;
  velk_app_entry* apps = velk_app_registry(core);
  if (apps == nullptr) {
    velk_log("App registry is null");
    return;
  }
  for (int i = 0; i < kVelkAppRegistrySize; ++i) {
    const velk_app_entry& app = apps[i];
    if (!velk_app_entry_in_use(&app) || !same_protocol(app.protocols[0], service.protocol)) continue;
    if (!velk_app_hears_service(core, conn, service, app)) continue;
    send_core_to_app(core, app.wsid, push, n);
  }
}

void push_service(velk_core* core, velk_connection* conn, const velk_remote_service& s, const velk_app_entry& app,
                  bool online) {
  uint8_t push[kPeerPushSize];
  size_t n = velk_core_encode_peer_push(conn, s, online, push, sizeof push);
  if (n > 0) send_core_to_app(core, app.wsid, push, n);
}

}  // namespace

// Asks the far core for its apps. The request carries no arguments, and peers_callback handles
// each item that arrives on it. A failure to start is only logged, and the link goes on without
// the listing.
void velk_core_send_peers_rpc_req(velk_core*, velk_connection* conn) {
  if (rpc_client_request(&conn->rpc, "peers", nullptr, 0, peers_callback, conn) == nullptr) {
    velk_log("velk_core_send_peers_rpc_req: rpc_client_request failed");
  }
}

// Decides whether an app is to be told of a service already listed on a connection, by either of
// the app's two protocols. The service's protocol must not be empty, because two empty names
// compare equal and an app with a blank second protocol would then match.
bool velk_app_wants_service(velk_core* core, const velk_connection* conn, const velk_remote_service& s,
                            const velk_app_entry& app) {
  return velk_app_entry_in_use(&app) && s.protocol[0] != '\0' &&
         (same_protocol(app.protocols[0], s.protocol) || same_protocol(app.protocols[1], s.protocol)) &&
         velk_app_hears_service(core, conn, s, app);
}

// Emits one item for each app this connection may know of and then leaves the request open.
// velk_core_signal_peer_online later finds it in server->open and uses it to report changes.
void velk_core_op_peers(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_core* core = core_of(req);
  const velk_connection* conn = req->peer;
  velk_app_entry* apps = velk_app_registry(core);
  for (int i = 0; apps != nullptr && i < kVelkAppRegistrySize; ++i) {
    const velk_app_entry& app = apps[i];
    if (!velk_app_announced_on(core, app, conn)) continue;
    uint8_t item[kPeerItemSize];
    size_t n = velk_core_encode_peer_item(app, true, true, item, sizeof item);
    if (n > 0) velk_rpc_server_emit(req, item, n);
  }
}

// Tells far cores with an open "peers" request that an app came or went. The entry must still be
// in use when it goes offline too, so a caller has to signal before it frees the entry; afterwards
// the call returns without a word. The item is encoded once, as it is the same for each receiver.
void velk_core_signal_peer_online(velk_core* core, const velk_app_entry* app, bool online) {
  velk_rpc_server* server = core->c2c_server;
  if (server == nullptr || !velk_app_entry_in_use(app) || app->protocols[0][0] == '\0') return;
  uint8_t item[kPeerItemSize];
  size_t n = velk_core_encode_peer_item(*app, false, online, item, sizeof item);
  if (n == 0) return;
  // An emit that fails may release requests: walk a copy.
  std::vector<velk_rpc_server_req*> open(server->open.begin(), server->open.end());
  for (velk_rpc_server_req* req : open) {
    bool still_open = false;
    for (velk_rpc_server_req* r : server->open) still_open = still_open || r == req;
    // The copied pointer may be stale, so still_open has to be tested before req->op or req->peer
    // is read.
    if (!still_open || std::strcmp(req->op, "peers") != 0 || req->peer == nullptr) continue;
    if (!velk_app_announced_on(core, *app, req->peer)) continue;
    velk_rpc_server_emit(req, item, n);
  }
}

// Tells local apps that the services of a whole connection came online or went away with the link.
void velk_core_signal_connection_peers(velk_core* core, velk_connection* conn, bool online) {
  velk_app_entry* apps = velk_app_registry(core);
  for (const velk_remote_service& s : conn->remote_services) {
    for (int i = 0; apps != nullptr && i < kVelkAppRegistrySize; ++i) {
      const velk_app_entry& app = apps[i];
      if (!velk_app_wants_service(core, conn, s, app)) continue;
      push_service(core, conn, s, app, online);
    }
  }
  // Cleared only after the pushes, which are made from this list. Emptying it also keeps an app
  // that becomes ready later from hearing of services behind a lost link.
  if (!online) conn->remote_services.clear();
}

void velk_core_signal_peers_to_app(velk_core* core, velk_connection* conn, const velk_app_entry* app, bool online) {
  for (const velk_remote_service& s : conn->remote_services) {
    if (velk_app_wants_service(core, conn, s, *app)) push_service(core, conn, s, *app, online);
  }
}

// Brings a newly ready app up to date: first with the remote services on connected links whose
// local user is uid, then with the local apps that share its first protocol. Local apps are told
// in both directions, since those already running have not heard of the new one.
void velk_core_app_ready_peers(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  velk_app_entry* self = velk_app_registry_find(core, wsid);
  if (self == nullptr) return;
  if (velk_tcp_pool* pool = velk_core_tcp_pool(core)) {
    for (int i = 0; i < pool->size(); ++i) {
      velk_connection* conn = pool->at(i);
      // Links that are still being set up, and those that serve only a contact request, have no
      // services to offer an app.
      if (conn == nullptr || conn->context_state != VELK_CTX_CONNECTED || conn->contact_request) continue;
      if (std::memcmp(conn->luid.data(), uid, 32) == 0) velk_core_signal_peers_to_app(core, conn, self, true);
    }
  }
  velk_app_entry* apps = velk_app_registry(core);
  for (int i = 0; i < kVelkAppRegistrySize; ++i) {
    velk_app_entry* other = &apps[i];
    // An app without a protocol is passed over; otherwise two blank names would compare equal and
    // the apps would be introduced to each other.
    if (other == self || !velk_app_entry_in_use(other) || other->protocols[0][0] == '\0') continue;
    if (!same_protocol(other->protocols[0], self->protocols[0])) continue;
    velk_core_signal_peer(core, self->wsid, other, true);
    velk_core_signal_peer(core, other->wsid, self, true);
  }
}

// Delivers one payload from a far app to a local one. The arguments are an array of sender id,
// destination id, protocol, payload and an optional admin mark. Malformed arguments get an error;
// a well-formed frame that may not be delivered is dropped and still gets the ack, so an ack does
// not mean that the app received it.
void velk_core_op_send(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  const velk_connection* conn = req->peer;
  auto root = velk_walk::root(args, length);
  std::vector<velk_walk::Cursor> items;
  if (root) velk_walk::for_each_element(*root, [&](const velk_walk::Cursor& c) { items.push_back(c); });
  // Gives null past the end of the array, so a missing argument fails the same check as one of the
  // wrong type.
  auto item = [&](size_t n) { return n < items.size() ? &items[n] : nullptr; };
  uint8_t sender[32], destination[32];
  if (!send_id(req, item(0), "rsid", sender) || !send_id(req, item(1), "lsid", destination)) return;
  auto protocol = item(2) ? velk_walk::text(*item(2)) : std::nullopt;
  if (!protocol) {
    fail_send(req, "Protocol not string.");
    return;
  }
  if (item(3) == nullptr || !velk_walk::is(*item(3), velk_walk::Major::Bytes)) {
    fail_send(req, "payload not Buffer.");
    return;
  }
  auto payload = velk_walk::bytes(*item(3));
  if (!payload) {
    fail_send(req, "Invalid payload encoding.");
    return;
  }
  char protocol_text[kProtocolMax + 1] = {};
  // A longer name is cut to its first 10 characters: one of 12 loses its last two. The extra
  // zeroed byte keeps the text terminated.
  std::memcpy(protocol_text, protocol->data(), std::min(protocol->size(), kProtocolMax));
  // The sending core marks a sender that is an admin app; frames pass
  // between apps of one class only. An unmarked sender of an admin app's
  // protocol may be an older core's dashboard: its frames go to no app.
  const bool sender_admin = item(4) != nullptr && velk_walk::boolean(*item(4)).value_or(false);
  const bool unknown_class =
      !sender_admin && (velk_app_admin_protocol(core, protocol_text) || velk_far_app_unmarked_admin(core, conn, sender));
  // An empty payload carries nothing for any app, and queued it would cost
  // the app a whole frame.
  if (!payload->empty() && !unknown_class && velk_app_is_admin(core, destination) == sender_admin &&
      velk_app_may_reach(core, destination, conn->luid.data(), conn->ruid.data())) {
    // The overhead makes room for everything around the payload, so a payload of 100 bytes gets a
    // buffer of 538. A new field in the map below needs the constant checked again.
    std::vector<uint8_t> push(payload->size() + kFramePushOverhead);
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, push.data(), push.size());
    velk_cbor_append_string(&w, "type", "frame");
    velk_cbor_open_map(&w, "peer");
    velk_cbor_append_bytes(&w, "luid", conn->luid.data(), 32);
    velk_cbor_append_bytes(&w, "ruid", conn->ruid.data(), 32);
    velk_cbor_append_bytes(&w, "rhid", conn->rhid.data(), 32);
    velk_cbor_append_bytes(&w, "rsid", sender, 32);
    velk_cbor_append_string(&w, "protocol", protocol_text);
    velk_cbor_close_map(&w);
    velk_cbor_append_bytes(&w, "data", payload->data(), payload->size());
    size_t n = velk_cbor_writer_finish(&w);
    velk_tcp_pool* pool = velk_core_tcp_pool(core);
    // Passes the connection's pool index along as the source of the frame, or -1 if there is no
    // pool.
    if (n > 0) velk_app_send_from_peer(core, destination, push.data(), n, pool ? pool->index_of(conn) : -1);
  }
  velk_rpc_server_send_ack(req, nullptr, 0);
}
