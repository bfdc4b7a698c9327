// App management operations (admin only): list, pending, approve, deny,
// remove, grants, admin flag, peers and contact settings.
#include <cstring>
#include <vector>

#include "app_ops.h"
#include "velk/core/app/app_admin_requests.h"
#include "velk/core/app/app_auth.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/app/app_store.h"
#include "velk/core/cbor.h"
#include "velk/core/net/app_presence.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"

namespace velk_app_ops {

namespace {

// Caps one reply of app_pending, which collects the requests in a stack array of this length.
constexpr int kPendingMax = 32;
// The position in the table is the mode number itself. The order has to follow the VELK_CONTACTS_
// constants, since mode_of passes the index on as a mode and mode_name reads it back. Both
// functions also spell out the length 4, so a new mode means changing them too.
constexpr const char* kModeNames[] = {"none", "all", "allow", "deny"};
constexpr const char* kBadAppId = "Argument 0 must be an app id Buffer(32)";
constexpr const char* kBadWsid = "Argument 0 must be wsid Buffer(32)";
constexpr const char* kBadUid = "Argument 1 must be uid Buffer(32)";
constexpr const char* kAppNotFound = "App not found";
constexpr const char* kNotGranted = "Identity not granted to app";

// Finishes the reply and sends it. A finished length of 0 means that the reply could not be
// written, so callers append freely and leave the check to this one place.
void ack_buffer(velk_rpc_server_req* req, velk_cbor_writer* w) {
  size_t n = velk_cbor_writer_finish(w);
  if (n == 0) {
    velk_rpc_server_error(req, 500, "Internal error");
    return;
  }
  velk_rpc_server_send_ack(req, velk_cbor_writer_buffer(w), n);
}

// The match is exact and case sensitive: "allow" gives 2, while "Allow" or an unknown word falls
// through to none, the mode that shows the app no contacts.
int mode_of(const char* text) {
  for (int i = 0; i < 4; ++i) {
    if (strcmp(text, kModeNames[i]) == 0) return i;
  }
  return VELK_CONTACTS_NONE;
}

// The range check keeps a stored number outside the table from indexing past it: 2 gives "allow",
// 7 gives "none".
const char* mode_name(int mode) { return mode >= 0 && mode < 4 ? kModeNames[mode] : "none"; }

// The (wsid, uid) pair of app.grantIdentity and its kin; false after answering.
bool wsid_and_uid(velk_rpc_server_req* req, const uint8_t* args, size_t length, uint8_t wsid[32],
                  uint8_t uid[32]) {
  // The ids are checked in argument order, so a call with both wrong is answered once, about the
  // wsid. Callers must return at once on false, since the request already has its answer.
  if (!arg_id(args, length, 0, wsid)) {
    velk_rpc_server_error(req, 400, kBadWsid);
    return false;
  }
  if (!arg_id(args, length, 1, uid)) {
    velk_rpc_server_error(req, 400, kBadUid);
    return false;
  }
  return true;
}

}  // namespace

void app_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_core* core = core_of(req);
  // Sized from the record count before writing. An identity takes 34 bytes in CBOR (a 2-byte
  // header and 32 bytes of id), so 40 for each leaves slack, and the 200 covers a record's other
  // fields. A field added to the map below has to fit in that 200.
  std::vector<uint8_t> buffer(64 + velk_app_perms().size() * (200 + kVelkAppMaxIdentities * 40));
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (const auto& record : velk_app_perms()) {
    // The stored records decide who is listed; the registry only adds whether the app is online
    // now and under which protocol.
    const velk_app_entry* entry = velk_app_registry_find(core, record->wsid);
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "wsid", record->wsid, 32);
    velk_cbor_append_string(&w, "name", record->name);
    velk_cbor_append_bool(&w, "admin", record->admin);
    velk_cbor_append_bool(&w, "denied", record->denied);
    velk_cbor_append_bool(&w, "online", entry != nullptr);
    // The key is left out for an app that is offline or has no first protocol, so a reader must
    // not expect it in each map.
    if (entry != nullptr && entry->protocols[0][0] != '\0') {
      velk_cbor_append_string(&w, "protocol", entry->protocols[0]);
    }
    velk_cbor_open_array(&w, "identities");
    for (int i = 0; i < record->identity_count; ++i) {
      velk_cbor_append_bytes_item(&w, record->identities[i], 32);
    }
    velk_cbor_close_array(&w);
    velk_cbor_close_map(&w);
  }
  ack_buffer(req, &w);
}

void app_pending(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_app_pending pending[kPendingMax];
  int count = velk_app_pending_list(pending, kPendingMax);
  // With nothing pending this is still 16 bytes, enough for the empty array; two requests make it
  // 16 + 2 * 160 = 336.
  std::vector<uint8_t> buffer(16 + static_cast<size_t>(count) * 160);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (int i = 0; i < count; ++i) {
    const velk_app_pending& p = pending[i];
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "appId", p.app_id, 32);
    velk_cbor_append_string(&w, "name", p.name);
    velk_cbor_open_array(&w, "protocols");
    for (int k = 0; k < p.protocol_count; ++k) velk_cbor_append_text_item(&w, p.protocols[k]);
    velk_cbor_close_array(&w);
    velk_cbor_append_bool(&w, "admin", p.admin);
    velk_cbor_close_map(&w);
  }
  ack_buffer(req, &w);
}

void app_approve(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t app_id[32];
  if (!arg_id(args, length, 0, app_id)) {
    velk_rpc_server_error(req, 400, kBadAppId);
    return;
  }
  velk_core* core = core_of(req);
  int approved = velk_app_approve(core, app_id);
  // The full registry has to be told apart before the general test below, which would otherwise
  // report it as an unknown id.
  if (approved == -2) {
    velk_rpc_server_error(req, 500, "App registry full");
    return;
  }
  if (approved != 0) {
    velk_rpc_server_error(req, 404, "No pending app with that id");
    return;
  }
  // Reached only after a successful approval, so a refused call does not make the admin apps
  // refresh.
  velk_core_signal_admins(core, "app");
  ack_bool(req, true);
}

void app_deny(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t app_id[32];
  if (!arg_id(args, length, 0, app_id)) {
    velk_rpc_server_error(req, 400, kBadAppId);
    return;
  }
  velk_core* core = core_of(req);
  if (velk_app_deny(core, app_id) != 0) {
    velk_rpc_server_error(req, 404, "No pending app with that id");
    return;
  }
  velk_core_signal_admins(core, "app");
  ack_bool(req, true);
}

void app_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32];
  if (!arg_id(args, length, 0, wsid)) {
    velk_rpc_server_error(req, 400, kBadWsid);
    return;
  }
  // Removing the caller would drop its own slot further down and erase the record it acts under,
  // so this is turned down before anything changes.
  if (memcmp(wsid, req->app->wsid, 32) == 0) {
    velk_rpc_server_error(req, 400, "Cannot remove yourself");
    return;
  }
  velk_core* core = core_of(req);
  // Looked up before the teardown starts, so an unknown wsid gets a 404 and leaves connections and
  // requests alone.
  if (velk_app_perm_find(core, wsid) == nullptr) {
    velk_rpc_server_error(req, 404, kAppNotFound);
    return;
  }
  // The removed app loses its connection too: left open, it would keep a
  // slot while every frame it sends is dropped unanswered.
  int slot = velk_app_slot_of(wsid);
  // An app that holds a slot goes through the slot. The registry entry is removed directly only
  // when there is no slot but the app is still registered.
  if (slot >= 0) {
    velk_app_slot_drop(core, slot);
  } else if (velk_app_registry_find(core, wsid) != nullptr) {
    velk_app_registry_remove(core, wsid);
  }
  // Its record takes its settings and pins; its requests go too.
  bool removed = velk_app_perm_remove(core, wsid) == 0;
  // The requests taken out are discarded here, whereas withdraw_grant answers each of them as
  // refused.
  velk_admin_requests_take(wsid);
  velk_core_signal_admins(core, "app");
  // False means the record could not be removed; the connection and the requests are gone by then
  // all the same.
  ack_bool(req, removed);
}

void app_grant_identity(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32], uid[32];
  if (!wsid_and_uid(req, args, length, wsid, uid)) return;
  velk_core* core = core_of(req);
  bool granted = velk_app_grant_identity(core, wsid, uid) == 0;
  // A failed grant is answered with a plain false instead of an error code, and neither the app
  // nor the admins are signalled.
  if (granted) {
    velk_core_signal_app(core, wsid, "identity");
    velk_core_signal_admins(core, "app");
    velk_core_app_ready_peers(core, wsid, uid);
    // The far cores of links already up were told of this app's services
    // only as far as it could be reached then; the grant can widen that
    // (always for links between devices of the granted identity).
    if (const velk_app_entry* entry = velk_app_registry_find(core, wsid)) {
      velk_core_signal_peer_online(core, entry, true);
    }
  }
  ack_bool(req, granted);
}

void app_revoke_identity(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32], uid[32];
  if (!wsid_and_uid(req, args, length, wsid, uid)) return;
  ack_bool(req, withdraw_grant(core_of(req), wsid, uid));
}

bool withdraw_grant(velk_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  // The snapshot must be taken before the revoke. It is what velk_app_presence_withdraw later
  // works from, and one taken afterwards would already lack the peers that have to be withdrawn.
  const velk_app_presence before = velk_app_presence_of(core, wsid);
  const bool revoked = velk_app_revoke_identity(core, wsid, uid) == 0;
  // Its settings and pins for uid went with the grant; so do its requests
  // about uid, answered as refused, and what it was shown of uid's peers.
  const std::vector<velk_admin_request> requests = velk_admin_requests_take(wsid, uid);
  // This runs even when the revoke reported failure, so that requests about uid do not stay open
  // without a grant behind them.
  for (const velk_admin_request& r : requests) answer_admin_request(core, r, false, kMsgIdentityNotGranted);
  if (revoked) {
    velk_app_presence_withdraw(core, wsid, before);
    velk_core_signal_app(core, wsid, "identity");
  }
  // Either change concerns the admins: with no grant revoked but one request refused, they are
  // still signalled, while the app itself is not.
  if (revoked || !requests.empty()) velk_core_signal_admins(core, "app");
  return revoked;
}

void app_set_admin(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32];
  if (!arg_id(args, length, 0, wsid)) {
    velk_rpc_server_error(req, 400, kBadWsid);
    return;
  }
  std::optional<bool> set = arg_bool(args, length, 1);
  if (!set) {
    velk_rpc_server_error(req, 400, "Argument 1 must be boolean");
    return;
  }
  uint8_t flag = *set ? 1 : 0;
  velk_core* core = core_of(req);
  const velk_app_perm* record = velk_app_perm_find(core, wsid);
  // Guards against ending up with no admin at all. With two admins the count is 2 and the change
  // goes through; with one it is refused. Clearing the flag of an app that is not an admin skips
  // the guard, as it cannot lower the count.
  if (!flag && record != nullptr && record->admin && velk_app_count_admins(core) <= 1) {
    velk_rpc_server_error(req, 400, "Cannot remove admin from the last admin app");
    return;
  }
  // A failure in the store, unlike the argument errors above, is answered with false.
  ack_bool(req, velk_app_set_admin(core, wsid, flag) == 0);
}

// One entry per remote service of a running connection whose protocol is
// the app's first: a connection with two such services yields two.
void app_peers(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32];
  if (!arg_id(args, length, 0, wsid)) {
    velk_rpc_server_error(req, 400, kBadWsid);
    return;
  }
  velk_core* core = core_of(req);
  // The size is fixed, not derived from the number of peers. If the reply cannot be written,
  // ack_writer has the 303 and its text to answer with.
  std::vector<uint8_t> buffer(16384);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  const velk_app_entry* app = velk_app_registry_find(core, wsid);
  velk_tcp_pool* pool = velk_core_tcp_pool(core);
  // An app that is not registered or has no first protocol, or a core without a pool, skips the
  // loop entirely and yields an empty array, not an error.
  for (int i = 0; app != nullptr && app->protocols[0][0] != '\0' && pool != nullptr && i < pool->size(); ++i) {
    const velk_connection* c = pool->at(i);
    if (c == nullptr || c->protocol_state != VELK_PS_VELK_RUNNING) continue;
    for (const velk_remote_service& s : c->remote_services) {
      // Comparing 11 characters takes in the terminator of a 10-character name, so whole names
      // must match: "chat" and "chats" differ at the fifth character. A matching service still has
      // to be one this app is allowed to hear.
      if (strncmp(s.protocol, app->protocols[0], 11) != 0 || !velk_app_hears_service(core, c, s, *app)) continue;
      velk_cbor_open_map_item(&w);
      velk_cbor_append_bytes(&w, "ruid", c->ruid.data(), 32);
      velk_cbor_append_bytes(&w, "rhid", c->rhid.data(), 32);
      velk_cbor_append_int(&w, "bytesIn", static_cast<int32_t>(c->bytes_in));
      velk_cbor_append_int(&w, "bytesOut", static_cast<int32_t>(c->bytes_out));
      velk_cbor_append_string(&w, "transport", c->transport_kind == VELK_TRANSPORT_UTP ? "utp" : "tcp");
      velk_cbor_close_map(&w);
    }
  }
  ack_writer(req, &w, 303, "Failed writing response.");
}

void app_set_contacts(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32], uid[32];
  if (!wsid_and_uid(req, args, length, wsid, uid)) return;
  auto settings = arg(args, length, 2);
  if (!settings || !velk_walk::is(*settings, velk_walk::Major::Map)) {
    velk_rpc_server_error(req, 400, "Argument 2 must be settings object");
    return;
  }
  auto mode_value = velk_walk::get(*settings, "mode");
  if (!mode_value || !velk_walk::text(*mode_value)) {
    velk_rpc_server_error(req, 400, "settings.mode must be string");
    return;
  }
  char mode_text[16] = {};
  // One byte stays free for the terminator. A word longer than 15 characters is not an error; like
  // an unknown word it becomes none.
  int mode = text_at_most(*mode_value, mode_text, sizeof mode_text - 1) ? mode_of(mode_text)
                                                                         : VELK_CONTACTS_NONE;
  uint8_t contacts[kVelkAppMaxContacts][32];
  int count = 0;
  if (auto list = velk_walk::get(*settings, "contacts")) {
    velk_walk::for_each_element(*list, [&](const velk_walk::Cursor& item) {
      // The count moves on only for an item of exactly 32 bytes, so a bad one is overwritten by
      // the next. Items of 32, 20 and 32 bytes fill places 0 and 1 and end with a count of 2.
      // Items past kVelkAppMaxContacts are ignored, and a missing list leaves 0.
      if (count < kVelkAppMaxContacts && velk_walk::bytes_exact(item, contacts[count], 32)) ++count;
    });
  }
  velk_core* core = core_of(req);
  // Taken before the settings change, for the same reason as in withdraw_grant: the later
  // withdrawal needs to know what the app could see until now.
  const velk_app_presence before = velk_app_presence_of(core, wsid);
  switch (velk_app_set_contacts(core, wsid, uid, mode, contacts, count)) {
    case 0:
      break;
    case -1:
      velk_rpc_server_error(req, 404, kAppNotFound);
      return;
    case -2:
      velk_rpc_server_error(req, 400, kNotGranted);
      return;
    default:
      velk_rpc_server_error(req, 500, "Failed to set contact settings");
      return;
  }
  // Pins and peers the new settings no longer show are withdrawn.
  velk_app_forget_unreachable_pins(core, wsid);
  velk_app_presence_withdraw(core, wsid, before);
  velk_core_signal_app(core, wsid, "identity");
  // New settings can also widen what the app sees, so after the withdrawals the peers of uid are
  // offered to it, and the far sides are told of the app again if it is registered.
  velk_core_app_ready_peers(core, wsid, uid);
  if (const velk_app_entry* entry = velk_app_registry_find(core, wsid)) velk_core_signal_peer_online(core, entry, true);
  ack_bool(req, true);
}

void app_get_contacts(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t wsid[32], uid[32];
  if (!wsid_and_uid(req, args, length, wsid, uid)) return;
  velk_core* core = core_of(req);
  if (velk_app_perm_find(core, wsid) == nullptr) {
    velk_rpc_server_error(req, 404, kAppNotFound);
    return;
  }
  // With the record and the grant both confirmed, missing settings below can only mean that none
  // are stored for this identity. They are reported as mode "none" with an empty list.
  if (!velk_app_perm_has_identity(core, wsid, uid)) {
    velk_rpc_server_error(req, 400, kNotGranted);
    return;
  }
  const velk_contact_settings* s = velk_app_contact_settings(core, wsid, uid);
  uint8_t buffer[64 + kVelkAppMaxContacts * 40];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "mode", mode_name(s != nullptr ? s->mode : VELK_CONTACTS_NONE));
  velk_cbor_open_array(&w, "contacts");
  for (int i = 0; s != nullptr && i < s->contact_count; ++i) {
    velk_cbor_append_bytes_item(&w, s->contacts[i], 32);
  }
  velk_cbor_close_array(&w);
  ack_buffer(req, &w);
}

}  // namespace velk_app_ops
