// peer.send (to an app of this core, or over a core-to-core connection),
// peer.pin, peer.unpin and peer.pins.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "../ops/op_support.h"
#include "velk/core/net/connection_ops.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_store.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"

namespace velk_net_ops {

using namespace velk_ops;

namespace {

using velk_walk::Cursor;

constexpr size_t kMaxProtocol = 10;
// Room for everything in a local frame except the payload. The four ids take 156 bytes of it: 5
// for each key, 2 for the byte string header and 32 for the id. Adding a field to the frame in
// peer_send means checking this number.
constexpr size_t kLocalFrameOverhead = 243;

// Always returns false, so that a check can answer and fail in one statement.
bool invalid_peer(velk_rpc_server_req* req, const char* detail) {
  velk_rpc_server_error(req, 311, (std::string("Invalid peer. (") + detail + ")").c_str());
  return false;
}

// The values of the peer map, each its key's first entry: read in one pass.
struct peer_fields {
  std::optional<Cursor> luid, ruid, rhid, rsid, protocol;

  explicit peer_fields(const Cursor& peer) {
    velk_walk::for_each_entry(peer, [&](std::string_view key, const Cursor& value) {
      std::optional<Cursor>* field = key == "luid"       ? &luid
                                     : key == "ruid"     ? &ruid
                                     : key == "rhid"     ? &rhid
                                     : key == "rsid"     ? &rsid
                                     : key == "protocol" ? &protocol
                                                         : nullptr;
      if (field != nullptr && !*field) *field = value;
    });
  }
};

// One 32-byte id of the peer map; false after answering.
bool peer_id(velk_rpc_server_req* req, const std::optional<Cursor>& v, const char* key, uint8_t out[32]) {
  // A missing id and one of the wrong type get the same answer; only a byte string of another
  // length is told apart.
  auto b = v ? velk_walk::bytes(*v) : std::nullopt;
  if (!b) return invalid_peer(req, (std::string(key) + " not Buffer").c_str());
  if (b->size() != 32) return invalid_peer(req, (std::string(key) + " length").c_str());
  std::memcpy(out, b->data(), 32);
  return true;
}

// Requests without an app and those of admin apps may use any identity; other apps need a grant
// for luid. On false the 403 has already been sent, so the caller must just return.
bool may_use(velk_rpc_server_req* req, const uint8_t luid[32]) {
  velk_core* core = core_of(req);
  if (req->app == nullptr || req->app->admin || velk_app_has_identity(core, req->app->wsid, luid)) {
    return true;
  }
  velk_rpc_server_error(req, 403, "Identity not granted");
  return false;
}

// An id argument of the pin operations; false after answering.
bool pin_id(velk_rpc_server_req* req, const uint8_t* args, size_t length, size_t n, const char* name,
            uint8_t out[32]) {
  switch (arg_bytes(args, length, n, out, 32)) {
    case arg_state::ok:
      return true;
    case arg_state::missing_or_wrong_type:
      velk_rpc_server_error(req, 400, (std::string("Argument ") + std::to_string(n) + " must be " +
                                       name + " Buffer(32)").c_str());
      return false;
    case arg_state::wrong_size:
      velk_rpc_server_error(req, 400, (std::string(name) + " must be 32 bytes").c_str());
      return false;
  }
  return false;
}

// peer.send to an app of another core: the id-less core-to-core "send"
// request on the most recently active connection to that host.
void send_remote(velk_rpc_server_req* req, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                 const uint8_t rsid[32], const std::string& protocol, std::span<const uint8_t> payload) {
  velk_core* core = core_of(req);
  velk_tcp_pool* pool = velk_core_tcp_pool(core);
  // Without a TCP pool the request ends like one without a connection.
  velk_connection* conn = pool != nullptr ? pool->find_latest(luid, ruid, rhid) : nullptr;
  // An app its core did not mark although it names an admin app's protocol
  // (an older core's dashboard) is no peer of any app here.
  if (conn == nullptr || conn->context_state != VELK_CTX_CONNECTED || velk_far_app_unmarked_admin(core, conn, rsid)) {
    velk_rpc_server_error(req, 311, "No connection.");
    return;
  }
  if (conn->output_blocked) {
    // Registers the app as waiting for this connection before the 507 tells it to wait for
    // writable.
    if (req->app != nullptr) velk_core_mark_writable_waiter(core, conn, req->app);
    velk_rpc_server_error(req, 507, "Out buffer full, wait for writable");
    return;
  }
  // The 96 bytes cover all but payload and protocol: the two ids take 34 each, 68 together, which
  // leaves 28 for the array, the remaining headers and the admin flag.
  std::vector<uint8_t> args(payload.size() + protocol.size() + 96);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, args.data(), args.size());
  velk_cbor_root_array(&w);
  static const uint8_t kNoSender[32] = {};
  // The items go by position: sender, receiver, protocol, payload. A request without an app fills
  // the first place with zeros so that the others keep theirs.
  velk_cbor_append_bytes_item(&w, req->app != nullptr ? req->app->wsid : kNoSender, 32);
  velk_cbor_append_bytes_item(&w, rsid, 32);
  velk_cbor_append_text_item(&w, protocol.c_str());
  velk_cbor_append_bytes_item(&w, payload.data(), payload.size());
  // The far core hands an admin app's frames to admin apps only, and
  // other apps' frames to other apps only.
  static const uint8_t kCborTrue = 0xF5;
  // Other senders leave the fifth item out; they do not send false.
  if (req->app != nullptr && req->app->admin) velk_cbor_append_raw_item(&w, &kCborTrue, 1);
  size_t n = velk_cbor_writer_finish(&w);
  // A writer that produced nothing becomes rc 1 and ends in the 500 below.
  int rc = n == 0 ? 1 : velk_core_send_request_without_reply(conn, "send", args.data(), n);
  // With -3 the rest of the frame waits as pending output, so the message counts as sent. Sending
  // it again would deliver it twice.
  if (rc == 0 || rc == -3) {
    // The empty answer confirms the hand-over to the connection, not the arrival at the far app.
    ack_empty(req);
  } else if (rc == -2 || rc == -4) {
    if (req->app != nullptr) velk_core_mark_writable_waiter(core, conn, req->app);
    velk_rpc_server_error(req, 507, "Out buffer full, wait for writable");
  } else {
    velk_rpc_server_error(req, 500, "Send failed");
  }
}

}  // namespace

// Checks the request in a fixed order, then delivers it either to an app of this core or through
// send_remote. Each failing check answers the request itself and returns, so exactly one answer
// goes out on each path.
void peer_send(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  // The arguments are checked whole once, then read in one pass: on the way
  // of every message, each further walk costs.
  std::optional<Cursor> peer, payload_arg;
  if (auto root = velk_walk::root(args, length)) {
    velk_walk::for_each_element(*root, [&](const Cursor& element) {
      // The first element is the peer and the second the payload; further ones are ignored.
      if (!peer) {
        peer = element;
      } else if (!payload_arg) {
        payload_arg = element;
      }
    });
  }
  // Anything but a map is answered like a map without luid.
  if (!peer || !velk_walk::is(*peer, velk_walk::Major::Map)) {
    invalid_peer(req, "luid not Buffer");
    return;
  }
  const peer_fields fields(*peer);
  uint8_t luid[32], ruid[32], rhid[32], rsid[32];
  // The grant is checked as soon as luid is known, so an app without it gets the 403 before the
  // other fields are examined.
  if (!peer_id(req, fields.luid, "luid", luid) || !may_use(req, luid)) return;
  if (!peer_id(req, fields.ruid, "ruid", ruid) || !peer_id(req, fields.rhid, "rhid", rhid) ||
      !peer_id(req, fields.rsid, "rsid", rsid)) {
    return;
  }
  const std::optional<Cursor>& p = fields.protocol;
  auto protocol_view = p ? velk_walk::text(*p) : std::nullopt;
  if (!protocol_view) {
    invalid_peer(req, "protocol not String");
    return;
  }
  // The size is in bytes, not characters, and keeps the protocol within the room that
  // kLocalFrameOverhead has for it.
  if (protocol_view->size() > kMaxProtocol) {
    invalid_peer(req, "protocol name length");
    return;
  }
  std::string protocol(*protocol_view);
  if (!payload_arg || !velk_walk::is(*payload_arg, velk_walk::Major::Bytes)) {
    velk_rpc_server_error(req, 311, "Invalid payload.");
    return;
  }
  auto payload = velk_walk::bytes(*payload_arg);
  if (!payload) {
    velk_rpc_server_error(req, 311, "Invalid payload encoding.");
    return;
  }
  uint8_t host_id[32];
  velk_core_host_id(core, host_id);
  // The target is local when rhid is this core's own host id.
  const bool local = std::memcmp(rhid, host_id, 32) == 0;
  // A peer outside what the sender may reach is, to it, no peer at all,
  // on this device as on another.
  if (req->app != nullptr && !velk_app_may_reach(core, req->app->wsid, luid, ruid)) {
    velk_rpc_server_error(req, 311, "No connection.");
    return;
  }
  if (!local) {
    send_remote(req, luid, ruid, rhid, rsid, protocol, *payload);
    return;
  }
  // The receiving app sees its own identity as luid; it may only be handed
  // what it could have received from a remote peer, from an app of its own
  // class.
  if (req->app != nullptr && velk_app_same_class(core, req->app->wsid, rsid) &&
      velk_app_may_reach(core, rsid, ruid, luid)) {
    std::vector<uint8_t> buffer(payload->size() + kLocalFrameOverhead);
    velk_cbor_writer w;
    velk_cbor_writer_init(&w, buffer.data(), buffer.size());
    velk_cbor_append_string(&w, "type", "frame");
    velk_cbor_open_map(&w, "peer");
    // Written from the receiver's side: luid and ruid change places and rsid names the sending
    // app, so the receiver can use this peer map for its reply. The rhid stays, since both apps
    // are on this host.
    velk_cbor_append_bytes(&w, "luid", ruid, 32);
    velk_cbor_append_bytes(&w, "ruid", luid, 32);
    velk_cbor_append_bytes(&w, "rhid", rhid, 32);
    velk_cbor_append_bytes(&w, "rsid", req->app->wsid, 32);
    velk_cbor_append_string(&w, "protocol", protocol.c_str());
    velk_cbor_close_map(&w);
    velk_cbor_append_bytes(&w, "data", payload->data(), payload->size());
    size_t n = velk_cbor_writer_finish(&w);
    if (n == 0) {
      velk_log("Error creating frame to local service");
      velk_rpc_server_error(req, 312, "Error creating frame for local service");
      return;
    }
    send_core_to_app(core, rsid, buffer.data(), n);
  } else {
    // The sender still gets the empty acknowledgement below, so it cannot tell this case from a
    // delivery.
    velk_log("peer.send: destination app may not reach this peer; dropped");
  }
  ack_empty(req);
}

// Takes luid, ruid, rhid, the policy and an optional priority, in that order. The pin is stored
// for the calling app, and the reply is true.
void peer_pin(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t luid[32], ruid[32], rhid[32];
  if (!pin_id(req, args, length, 0, "luid", luid) || !may_use(req, luid)) return;
  if (!pin_id(req, args, length, 1, "ruid", ruid)) return;
  // A contact the app's settings hide is, to it, no contact.
  const bool contact = std::memcmp(luid, ruid, 32) == 0 ||
                       velk_identity_is_contact(velk_core_identities(core), luid, ruid) == 1;
  if (!contact || (req->app != nullptr && !velk_app_may_reach(core, req->app->wsid, luid, ruid))) {
    velk_rpc_server_error(req, 400, "ruid must be a contact of luid or same identity");
    return;
  }
  if (!pin_id(req, args, length, 2, "rhid", rhid)) return;
  auto policy_arg = arg(args, length, 3);
  auto policy_text = policy_arg ? velk_walk::text(*policy_arg) : std::nullopt;
  if (!policy_text) {
    velk_rpc_server_error(req, 400, "Argument 3 must be policy string");
    return;
  }
  // These numbers are what the pin stores: 0 for always and 1 for eager. peer_pins translates them
  // back and must agree.
  uint8_t policy;
  if (*policy_text == "always") {
    policy = 0;
  } else if (*policy_text == "eager") {
    policy = 1;
  } else {
    velk_rpc_server_error(req, 400, "Policy must be 'always' or 'eager'");
    return;
  }
  // Stays 0 when the argument is missing or not an integer.
  uint8_t priority = 0;
  if (auto p = arg(args, length, 4)) {
    // A CBOR integer can exceed 64 signed bits, hence the wide type. Clamping comes before the
    // cast so that 300 becomes 255 and not 44, and -5 becomes 0.
    if (auto n = velk_walk::integer(*p)) priority = static_cast<uint8_t>(std::clamp<__int128>(*n, 0, 255));
  }
  // Pins belong to an app, so a request without one cannot store any and gets the same 500 as a
  // failed write.
  if (req->app == nullptr ||
      velk_app_pin_peer(core, req->app->wsid, luid, ruid, rhid, policy, priority) != 0) {
    velk_rpc_server_error(req, 500, "Failed to add pin");
    return;
  }
  // Must follow the store, so that the upkeep of connections already finds the new pin.
  velk_core_maintain_connections(core);
  ack_bool(req, true);
}

// Does not ask whether ruid is a contact, unlike peer_pin, so a pin can still be removed after the
// contact is gone. The app does still need its grant for luid.
void peer_unpin(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t luid[32], ruid[32], rhid[32];
  if (!pin_id(req, args, length, 0, "luid", luid) || !may_use(req, luid)) return;
  if (!pin_id(req, args, length, 1, "ruid", ruid) || !pin_id(req, args, length, 2, "rhid", rhid)) return;
  if (req->app == nullptr || velk_app_unpin_peer(core_of(req), req->app->wsid, luid, ruid, rhid) != 0) {
    velk_rpc_server_error(req, 404, "Pin not found");
    return;
  }
  ack_bool(req, true);
}

// Lists the calling app's pins. A request without an app, or an app without a pin list, gets an
// empty array and no error.
void peer_pins(velk_rpc_server_req* req, const uint8_t*, size_t) {
  const std::vector<velk_pin>* pins =
      req->app ? velk_app_pins(core_of(req), req->app->wsid) : nullptr;
  size_t count = pins ? pins->size() : 0;
  // A pin needs about 143 of its 192 bytes: 117 for the three ids with their keys, 14 for the
  // policy, up to 11 for a priority of at most 255, and the map header. The 64 cover the outer
  // array.
  std::vector<uint8_t> buffer(count * 192 + 64);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (size_t i = 0; i < count; ++i) {
    const velk_pin& p = (*pins)[i];
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "luid", p.luid, 32);
    velk_cbor_append_bytes(&w, "ruid", p.ruid, 32);
    velk_cbor_append_bytes(&w, "rhid", p.rhid, 32);
    // Any stored value other than 0 is shown as eager.
    velk_cbor_append_string(&w, "policy", p.policy == 0 ? "always" : "eager");
    velk_cbor_append_int(&w, "priority", p.priority);
    velk_cbor_close_map(&w);
  }
  ack_writer(req, &w, 500, "Memory allocation failed");
}

}  // namespace velk_net_ops
