// identity.create, list, get, update, remove, export and the signer
// operations.
#include <time.h>

#include <cstring>
#include <vector>

#include "../ops/link_closing.h"
#include "identity_ops.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_store.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/core/identity_removal.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/relay/identity_hooks.h"

namespace velk_identity_ops {

namespace {

using velk_walk::Cursor;

// Counted in bytes, not characters. It bounds the name that goes into the genesis document; the
// copy kept in the identity record is bounded separately by its own field, so the two can differ
// for a long name.
constexpr size_t kMaxCreateName = 255;
// The whole list reply is built in one buffer of this size before anything is sent, for the admin
// branch as well, which has no limit on the number of entries.
constexpr size_t kListBufferSize = 200256;
// Applies to the list of a non-admin app, and counts granted identities and their contacts
// together.
constexpr int kListMaxEntries = 64;

// Wall clock time in whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123, the
// rest being cut off. Seconds are widened before the multiplication so that it is done in 64 bits.
// The clock can be set back, so two results are not sure to be in order.
uint64_t realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The identity uid of arguments of the signer operations; false after answering.
bool identity_uid_arg(velk_rpc_server_req* req, const uint8_t* args, size_t length, uint8_t uid[32],
                      const char* name) {
  // Arguments are indexed from 0 here but numbered from 1 in the messages. On false the request
  // has been answered, so a caller must return without sending anything more.
  switch (arg_bytes(args, length, 0, uid, 32)) {
    case arg_state::ok:
      return true;
    case arg_state::missing_or_wrong_type:
      velk_rpc_server_error(req, 400, (std::string("Argument 1 (") + name + ") must be Buffer(32)").c_str());
      return false;
    case arg_state::wrong_size:
      velk_rpc_server_error(req, 400, (std::string("Argument 1 (") + name + ") must be 32 bytes").c_str());
      return false;
  }
  return false;
}

// An optional name argument: a text of at most 48 bytes (47 kept).
void optional_name(const uint8_t* args, size_t length, size_t n, char* out, const char* fallback) {
  // The fallback goes in first, so a missing argument, one that is not text or one that is too
  // long leaves it in place. None of these is reported to the caller.
  velk_copy_text(out, kVelkNameSize, fallback);
  auto c = arg(args, length, n);
  auto t = c ? velk_walk::text(*c) : std::nullopt;
  // A text of 49 bytes is ignored as a whole rather than cut.
  if (t && t->size() <= kVelkNameSize) {
    // The text is a view into the arguments, with no terminator of its own, so it needs a string
    // before it can be passed as a C string.
    std::string s(*t);
    velk_copy_text(out, kVelkNameSize, s.c_str());
  }
}

// Empty names and roles, a zero lastSeen and a false public flag are left out, so a reader must
// take a missing key as unset. Transports are written for identity.get and left out of lists.
void write_hosts(velk_cbor_writer* w, const velk_identity& id, bool with_transports) {
  velk_cbor_open_array(w, "hosts");
  for (const velk_host& h : id.hosts) {
    velk_cbor_open_map_item(w);
    velk_cbor_append_bytes(w, "hostId", h.host_id, 32);
    if (h.name[0]) velk_cbor_append_string(w, "name", h.name);
    if (h.role[0]) velk_cbor_append_string(w, "role", h.role);
    if (with_transports && h.transport_count > 0) {
      velk_cbor_open_array(w, "transports");
      for (int i = 0; i < h.transport_count; ++i) velk_cbor_append_text_item(w, h.transports[i]);
      velk_cbor_close_array(w);
    }
    if (h.last_seen) velk_cbor_append_int64(w, "lastSeen", h.last_seen);
    if (h.is_public) velk_cbor_append_bool(w, "public", 1);
    velk_cbor_close_map(w);
  }
  velk_cbor_close_array(w);
}

// The signer id and the fingerprint are worked out from the public key each time. Of the private
// key only its presence is told, never its bytes.
void write_signers(velk_cbor_writer* w, const velk_identity& id) {
  velk_cbor_open_array(w, "signers");
  for (int i = 0; i < id.signer_count; ++i) {
    const velk_signer& s = id.signers[i];
    uint8_t sid[32];
    char fingerprint[kVelkFingerprintSize];
    velk_signer_id(s.public_key, sid);
    velk_fingerprint(s.public_key, fingerprint);
    velk_cbor_open_map_item(w);
    velk_cbor_append_bytes(w, "signerId", sid, 32);
    if (s.name[0]) velk_cbor_append_string(w, "name", s.name);
    velk_cbor_append_string(w, "fingerprint", fingerprint);
    // An admin app must know which signers this core holds the key of:
    // removing one erases the key.
    if (s.has_private_key) velk_cbor_append_bool(w, "privkey", 1);
    velk_cbor_close_map(w);
  }
  velk_cbor_close_array(w);
}

// How a non-admin app is shown an identity: as one it acts for, whose
// contacts are those its settings show, or as a contact, with none of its
// own contacts and not as one this device holds, whatever it is here.
struct app_view {
  velk_core* core;
  const uint8_t* wsid;  // null: an admin app's view, everything
  // Set when the app reaches the identity only through another one. It makes privkey() false even
  // if the key is held here, and with it contacts() empty.
  bool as_contact;

  // Both the privkey flag in replies and the contact list go through this one test, so they cannot
  // disagree about how an identity is shown.
  bool privkey(const velk_identity& id) const { return !as_contact && id.has_private_key; }
  // The contacts shown of id, in its order.
  std::vector<velk_id32> contacts(const velk_identity& id) const {
    std::vector<velk_id32> shown;
    // This holds for the admin view too: a record without a private key shows no contacts.
    if (!privkey(id)) return shown;
    for (const velk_id32& c : id.contacts) {
      // With a null wsid the reach check is skipped and every contact passes. Otherwise the
      // question is asked for the pair of id and contact, so a contact shown under one identity
      // may be left out under another.
      if (wsid == nullptr || velk_app_may_reach(core, wsid, id.uid, c.data())) shown.push_back(c);
    }
    return shown;
  }
};

// One entry of identity.list (velk_identity_write_entry).
void write_entry(velk_cbor_writer* w, const velk_identity& id, bool detailed, const app_view& view) {
  velk_cbor_open_map_item(w);
  velk_cbor_append_bytes(w, "uid", id.uid, 32);
  velk_cbor_append_string(w, "name", id.name);
  velk_cbor_append_bool(w, "privkey", view.privkey(id));
  // An empty contact list leaves the key out here, whereas identity.get writes an empty array.
  if (std::vector<velk_id32> shown = view.contacts(id); !shown.empty()) {
    velk_cbor_open_array(w, "contacts");
    for (const velk_id32& c : shown) velk_cbor_append_bytes_item(w, c.data(), 32);
    velk_cbor_close_array(w);
  }
  // Signers and the join code belong to this branch, which identity_list takes for admins alone.
  // It tests id.has_private_key rather than the view, which comes to the same thing while detailed
  // goes with an admin view; a non-admin view must not be given detailed.
  if (detailed) {
    if (id.signer_count > 0) write_signers(w, id);
    if (id.has_private_key && id.join_enabled) {
      velk_cbor_append_bool(w, "joinMode", 1);
      velk_cbor_append_string(w, "joinCode", id.join_code);
      velk_cbor_append_int64(w, "joinExpires", id.join_expiry);
    }
    // Only a suspicion: the devices refusing this one say nothing of why.
    velk_tcp_pool* pool = id.has_private_key ? velk_core_tcp_pool(view.core) : nullptr;
    if (pool != nullptr && pool->own_devices_refuse(id.uid)) velk_cbor_append_bool(w, "refusedByOwnDevices", 1);
  }
  if (!id.hosts.empty()) write_hosts(w, id, false);
  velk_cbor_close_map(w);
}

// May this (non-admin) app see the uid as a contact of one of its granted
// local identities? The same set it may reach.
bool reaches_as_contact(velk_core* core, const velk_app_perm& record, const uint8_t* uid) {
  velk_identity_db* db = velk_core_identities(core);
  for (int i = 0; i < record.identity_count; ++i) {
    const velk_identity* granted = velk_identity_find(db, record.identities[i]);
    // A granted uid that is not in the database, or whose key is not held here, opens no way to
    // contacts. The uid itself is skipped, since an identity is not its own contact.
    if (granted && granted->has_private_key && std::memcmp(granted->uid, uid, 32) != 0 &&
        velk_app_may_reach(core, record.wsid, granted->uid, uid)) {
      return true;
    }
  }
  return false;
}

// Hosts of identity.update: each element replaces the list, taking what it
// leaves out from the stored host with the same id.
std::vector<velk_host> updated_hosts(const Cursor& array, const std::vector<velk_host>& old) {
  std::vector<velk_host> hosts;
  velk_walk::for_each_element(array, [&](const Cursor& e) {
    // Elements that are not maps are dropped without failing the update.
    if (!velk_walk::is(e, velk_walk::Major::Map)) return;
    velk_host h;
    // Kept apart from the plain flag to tell "not given" from "false": with a stored value of 1,
    // an explicit false ends as 0, while a missing key ends as 1.
    std::optional<bool> is_public;
    if (auto v = velk_walk::get(e, "hostId")) velk_walk::bytes_exact(*v, h.host_id, 32);
    if (auto v = velk_walk::get(e, "name")) velk_walk::text_fitting(*v, h.name, kVelkNameSize);
    if (auto v = velk_walk::get(e, "role")) velk_walk::text_fitting(*v, h.role, kVelkRoleSize);
    if (auto v = velk_walk::get(e, "public")) is_public = velk_walk::boolean(*v);
    if (auto v = velk_walk::get(e, "transports")) {
      velk_walk::for_each_element(*v, [&](const Cursor& t) {
        // Transports past the limit and elements that are not text are skipped, which keeps the
        // index inside the array.
        if (h.transport_count >= kVelkMaxTransports || !velk_walk::text(t)) return;
        velk_walk::text_fitting(t, h.transports[h.transport_count++], kVelkTransportSize);
      });
    }
    h.is_public = is_public.value_or(false) ? 1 : 0;
    for (const velk_host& o : old) {
      if (std::memcmp(o.host_id, h.host_id, 32) != 0) continue;
      // An empty transports array counts as left out, so it brings back the stored addresses
      // rather than clearing them. Empty names and roles below work the same way.
      if (h.transport_count == 0) {
        std::memcpy(h.transports, o.transports, sizeof h.transports);
        h.transport_count = o.transport_count;
      }
      if (!is_public) h.is_public = o.is_public;
      if (!h.name[0]) velk_copy_text(h.name, sizeof h.name, o.name);
      if (!h.role[0]) velk_copy_text(h.role, sizeof h.role, o.role);
      // Not read from the caller's map: the time comes from the stored host, so an update cannot
      // set it.
      h.last_seen = o.last_seen;
      // Which address the core listed itself is the core's to know.
      velk_copy_text(h.lan_transport, sizeof h.lan_transport, o.lan_transport);
      h.lan_managed = o.lan_managed;
      h.lan_earlier = o.lan_earlier;
      break;
    }
    // A host with no stored match is added with just what the caller gave. Stored hosts that the
    // caller does not name are missing from the result, and are thereby removed.
    hosts.push_back(h);
  });
  return hosts;
}

}  // namespace

// The steps build on each other: the key pair goes into the genesis document, the hash of that
// document is the uid, and the signature covers the uid with the creation claim. Only then is the
// record saved and announced.
void identity_create(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  auto c = arg(args, length, 0);
  auto name_view = c ? velk_walk::text(*c) : std::nullopt;
  if (!name_view) {
    velk_rpc_server_error(req, 400, "Argument 1 (name) must be string");
    return;
  }
  if (name_view->size() > kMaxCreateName) {
    velk_rpc_server_error(req, 400, "Argument 1 (name) too long");
    return;
  }
  std::string name(*name_view);
  uint64_t time_ms = realtime_ms();
  velk_identity_db* db = velk_core_identities(core);
  velk_signer_key key;
  // Without random bytes there is no key: never create an identity with one.
  if (velk_signer_create(db->env, &key, name.c_str()) != 0) {
    velk_rpc_server_error(req, 500, "Internal error");
    return;
  }
  std::vector<uint8_t> genesis = velk_genesis_document(name.c_str(), time_ms, key.public_key, key.signer_id);
  // The reply buffer further down is 4352 bytes, which leaves 256 for everything besides a genesis
  // of the largest size allowed here. Raise both together.
  if (genesis.empty() || genesis.size() > 4096) {
    velk_log("Failed to build identity document CBOR");
    velk_rpc_server_error(req, 500, "Internal error: CBOR build failed");
    return;
  }
  uint8_t uid[32];
  // The uid is the SHA-256 of the exact genesis bytes, so these must be stored and returned
  // unchanged: encoding the document again in another way would give another uid.
  velk_sha256(genesis.data(), genesis.size(), uid);
  std::vector<uint8_t> claim = velk_creation_claim(time_ms);
  uint8_t signature[64];
  velk_sign_document(key, uid, 32, claim.data(), claim.size(), signature);

  velk_identity id;
  std::memcpy(id.uid, uid, 32);
  velk_copy_text(id.name, sizeof id.name, name.c_str());
  std::memcpy(id.signers[0].public_key, key.public_key, 32);
  std::memcpy(id.signers[0].private_key, key.private_key, 64);
  id.signers[0].has_private_key = 1;
  velk_copy_text(id.signers[0].name, kVelkNameSize, name.c_str());
  id.signer_count = 1;
  id.has_private_key = 1;
  id.genesis = genesis;
  // The record has its own copy of the private key by now, and the signature is made. The signer
  // id in key is still needed for the reply, so only the private part is wiped.
  explicit_bzero(key.private_key, sizeof key.private_key);
  // Passing a record stores that record; identity_update passes null after editing in place. A
  // failure returns here, before hosts, services and apps are told of the identity.
  if (velk_identity_save(db, &id) != 0) {
    velk_log("Failed to save identity to index");
    velk_rpc_server_error(req, 500, "Failed to save identity");
    return;
  }
  velk_core_refresh_own_hosts(core);
  velk_core_local_identity_added(core, uid);
  // The dht service may be absent, in which case there is no presence to mark.
  if (core->services.dht) core->services.dht->presence_dirty();
  velk_core_signal_apps_about(core, "identity", uid);

  std::vector<uint8_t> buffer(4352);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  velk_cbor_append_bytes(&w, "uid", uid, 32);
  velk_cbor_append_bytes(&w, "data", genesis.data(), genesis.size());
  velk_cbor_open_array(&w, "signed");
  velk_cbor_open_map_item(&w);
  velk_cbor_append_bytes(&w, "uid", uid, 32);
  velk_cbor_append_bytes(&w, "signerId", key.signer_id, 32);
  velk_cbor_append_string(&w, "algo", "ed25519");
  velk_cbor_append_bytes(&w, "sign", signature, 64);
  velk_cbor_append_bytes(&w, "claim", claim.data(), claim.size());
  ack_writer(req, &w, 500, "Internal error", "CBOR error in identity_create response");
}

void identity_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_core* core = core_of(req);
  velk_identity_db* db = velk_core_identities(core);
  std::vector<uint8_t> buffer(kListBufferSize);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  if (is_admin(req)) {
    for (const velk_identity& id : db->records) write_entry(&w, id, true, app_view{core, nullptr, false});
  } else if (const velk_app_perm* record = req->app ? velk_app_perm_find(core, req->app->wsid) : nullptr) {
    // Uids already written. Two granted identities can share a contact, and the contact must then
    // appear once.
    std::vector<velk_id32> listed;
    auto add = [&](const velk_identity& id, bool as_contact) {
      // False means the list is full; true means the identity is in the list, whether written now
      // or earlier. The limit is tested first, so at 64 entries even a repeated identity gives
      // false.
      if (static_cast<int>(listed.size()) >= kListMaxEntries) return false;
      for (const velk_id32& l : listed) {
        if (std::memcmp(l.data(), id.uid, 32) == 0) return true;
      }
      listed.push_back(velk_id32_from(id.uid));
      write_entry(&w, id, false, app_view{core, record->wsid, as_contact});
      return true;
    };
    for (int i = 0; i < record->identity_count; ++i) {
      const velk_identity* granted = velk_identity_find(db, record->identities[i]);
      // A granted uid without a record is passed over, as are the contacts of one that no longer
      // fits.
      if (granted == nullptr || !add(*granted, false)) continue;
      for (const velk_id32& c : app_view{core, record->wsid, false}.contacts(*granted)) {
        // A contact may be known by its uid alone; without a record there is nothing to list.
        const velk_identity* contact = velk_identity_find(db, c.data());
        // One the app acts for too is listed in its own turn, as such.
        if (contact && !velk_app_perm_has_identity(core, record->wsid, c.data())) add(*contact, true);
      }
    }
  }
  // An app with no permission record gets an empty array, not an error.
  ack_writer(req, &w, 500, "Internal error", "CBOR error in identity_list_all");
}

void identity_get(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  switch (arg_bytes(args, length, 0, uid, 32)) {
    case arg_state::ok:
      break;
    case arg_state::missing_or_wrong_type:
      velk_rpc_server_error(req, 400, "Argument 1 must be Buffer");
      return;
    case arg_state::wrong_size:
      velk_rpc_server_error(req, 400, "Argument 1 must be Buffer(32)");
      return;
  }
  // A request that does not come from an app has the same full view as an admin app.
  bool full = req->app == nullptr || req->app->admin;
  app_view view{core, nullptr, false};
  if (!full) {
    const velk_app_perm* record = velk_app_perm_find(core, req->app->wsid);
    bool granted = velk_app_has_identity(core, req->app->wsid, uid);
    // Decided before the record is loaded, so a uid that is neither granted nor reachable gets 403
    // whether or not it exists here.
    if (!granted && (record == nullptr || !reaches_as_contact(core, *record, uid))) {
      velk_rpc_server_error(req, 403, "Identity not granted");
      return;
    }
    // An identity reached only as a contact gets as_contact set, which hides its key flag and
    // contacts even if this device holds it.
    view = app_view{core, req->app->wsid, !granted};
  }
  velk_identity id;
  if (velk_identity_load(velk_core_identities(core), uid, &id) != 0) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  uint8_t buffer[4096];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bytes(&w, "uid", id.uid, 32);
  velk_cbor_append_string(&w, "name", id.name);
  velk_cbor_append_bool(&w, "privkey", view.privkey(id));
  if (full) write_signers(&w, id);
  velk_cbor_open_array(&w, "contacts");
  for (const velk_id32& c : view.contacts(id)) velk_cbor_append_bytes_item(&w, c.data(), 32);
  velk_cbor_close_array(&w);
  write_hosts(&w, id, true);
  if (id.head_hash_present) velk_cbor_append_bytes(&w, "headHash", id.head_hash, 32);
  ack_writer(req, &w, 500, "Internal error", "CBOR error in identity_get_full");
}

void identity_update(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  if (arg_bytes(args, length, 0, uid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 400, "Argument 1 must be Buffer(32)");
    return;
  }
  auto changes = arg(args, length, 1);
  if (!changes || !velk_walk::is(*changes, velk_walk::Major::Map)) {
    velk_rpc_server_error(req, 400, "Argument 2 must be object");
    return;
  }
  velk_identity_db* db = velk_core_identities(core);
  // This points at the live record. The edits below take effect in memory at once, before the
  // save.
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  // The proof this device's signer travels with, checked before anything
  // changes: one that does not prove it would only get its requests refused.
  // Kept only when it proves the signer as certificates will carry it;
  // a proof that is not kept changes nothing. Null withdraws the proof kept:
  // the document may have removed a signer it still proves.
  bool changed = false;
  bool proof_changed = false;
  if (auto given = velk_walk::get(*changes, "proof"); given && given->is_null()) {
    changed = velk_identity_drop_proof(id);
  } else if (given) {
    // Anything but a map becomes a bad_entry verdict, and the request ends before name, hosts or
    // head hash are touched.
    auto proof = velk_walk::is(*given, velk_walk::Major::Map) ? velk_walk::raw_item(*given) : std::nullopt;
    velk_proof_verdict verdict = proof ? velk_identity_keep_proof(id, *proof, &changed) : velk_proof_verdict::bad_entry;
    if (verdict != velk_proof_verdict::proven) {
      std::string message = std::string("Proof does not prove this device's signer: ") + velk_proof_refusal(verdict);
      velk_rpc_server_error(req, 400, message.c_str());
      return;
    }
    // Set only for a proof that was given and changed something. Withdrawing one leaves it false,
    // as there is then nothing new to resend requests with.
    proof_changed = changed;
  }
  if (auto name = velk_walk::get(*changes, "name")) {
    auto t = velk_walk::text(*name);
    // A name that is too long or not text is ignored while the other changes still apply, and the
    // reply is still a success.
    if (t && t->size() <= kVelkNameSize) {
      velk_copy_text(id->name, sizeof id->name, std::string(*t).c_str());
      changed = true;
    }
  }
  if (auto hosts = velk_walk::get(*changes, "hosts")) {
    if (velk_walk::is(*hosts, velk_walk::Major::Array)) {
      // The new list is complete before it is assigned, so the stored hosts can be read throughout
      // the walk.
      id->hosts = updated_hosts(*hosts, id->hosts);
      changed = true;
    }
  }
  if (auto head = velk_walk::get(*changes, "headHash")) {
    if (velk_walk::bytes_exact(*head, id->head_hash, 32)) {
      id->head_hash_present = 1;
      changed = true;
    }
  }
  // All changes share one save and one signal. If nothing changed, neither happens and success is
  // still answered.
  if (changed) {
    if (velk_identity_save(db, nullptr) != 0) {
      velk_rpc_server_error(req, 500, "Failed to save identity");
      return;
    }
    velk_core_signal_apps_about(core, "identity", uid);
  }
  // A request a peer refused for want of the proof goes again with it.
  if (proof_changed) velk_request_resend_soon(velk_core_requests(core), uid);
  uint8_t buffer[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bool(&w, "success", 1);
  ack_writer(req, &w, 500, "Internal error");
}

void identity_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  if (!identity_uid_arg(req, args, length, uid, "uid")) return;
  velk_identity_db* db = velk_core_identities(core);
  // Tested apart so that an unknown uid gives 404, while false in the normal reply means that the
  // removal itself failed.
  if (!velk_identity_exists(db, uid)) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  ack_bool(req, velk_core_remove_identity(core, uid));
}

void identity_export(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t uid[32];
  if (arg_bytes(args, length, 0, uid, 32) != arg_state::ok) {
    velk_log("Could not get argument[0]: uid, expecting Buffer(32)");
    velk_rpc_server_error(req, 8, "Missing export uid argument, expecting Buffer(32)");
    return;
  }
  // Upper limit for an export. The n set by the call, not the buffer size, decides how many bytes
  // are sent.
  std::vector<uint8_t> buffer(16384);
  size_t n = 0;
  if (velk_identity_export(velk_core_identities(core_of(req)), uid, buffer.data(), buffer.size(), &n) != 0) {
    velk_rpc_server_error(req, 343, "Failed to export identity.");
    return;
  }
  velk_rpc_server_send_ack(req, buffer.data(), n);
}

void signer_create(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  if (!identity_uid_arg(req, args, length, uid, "identityUid")) return;
  velk_identity_db* db = velk_core_identities(core);
  if (!velk_identity_exists(db, uid)) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  char name[kVelkNameSize];
  optional_name(args, length, 1, name, "Signer");
  velk_signer_key key;
  velk_signer signer;
  // The result is tested further down along with the other conditions, so that one failure path
  // wipes the signer's key copy whatever went wrong.
  bool made = velk_signer_create(db->env, &key, name) == 0;
  std::memcpy(signer.public_key, key.public_key, 32);
  std::memcpy(signer.private_key, key.private_key, 64);
  signer.has_private_key = 1;
  velk_copy_text(signer.name, sizeof signer.name, name);
  explicit_bzero(key.private_key, sizeof key.private_key);
  const velk_identity* id = velk_identity_find(db, uid);
  // The order matters: the signer limit is checked before the add is tried. Reading id relies on
  // the existence check above.
  if (!made || id->signer_count >= kVelkMaxSigners || velk_identity_add_signer(db, uid, signer) != 0) {
    explicit_bzero(signer.private_key, sizeof signer.private_key);
    velk_rpc_server_error(req, 500, "Failed to add signer to identity");
    return;
  }
  // Wiped on success too. The public key stays, as it is the reply.
  explicit_bzero(signer.private_key, sizeof signer.private_key);
  velk_core_local_signer_added(core, uid);
  velk_core_signal_apps_about(core, "identity", uid);
  uint8_t buffer[128];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bytes(&w, "pubkey", signer.public_key, 32);
  ack_writer(req, &w, 500, "Internal error");
}

void signer_add(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  if (!identity_uid_arg(req, args, length, uid, "identityUid")) return;
  velk_signer signer;
  switch (arg_bytes(args, length, 1, signer.public_key, 32)) {
    case arg_state::ok:
      break;
    case arg_state::missing_or_wrong_type:
      velk_rpc_server_error(req, 400, "Argument 2 (pubkey) must be Buffer(32)");
      return;
    case arg_state::wrong_size:
      velk_rpc_server_error(req, 400, "Argument 2 (pubkey) must be 32 bytes");
      return;
  }
  // With no usable name the signer is stored unnamed, unlike signer_create, which falls back to
  // "Signer".
  optional_name(args, length, 2, signer.name, "");
  velk_identity_db* db = velk_core_identities(core);
  velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  // The add does not say directly whether the signer was new, so the count is compared: going from
  // 2 to 3 answers added true, staying at 3 answers false without an error.
  int before = id->signer_count;
  if (velk_identity_add_signer(db, uid, signer) == -1) {
    velk_rpc_server_error(req, 500, "Failed to add signer to identity");
    return;
  }
  bool added = id->signer_count > before;
  if (added) {
    // Done only for a real addition, so repeating the call with a known key does not signal apps
    // or answer pending requests again.
    velk_core_local_signer_added(core, uid);
    velk_core_signal_apps_about(core, "identity", uid);
    velk_request_answer_pending(velk_core_requests(core), uid);
  }
  uint8_t buffer[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_bool(&w, "added", added);
  ack_writer(req, &w, 500, "Internal error");
}

void signer_remove(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t uid[32];
  uint8_t signer_id[32];
  if (!identity_uid_arg(req, args, length, uid, "identityUid")) return;
  switch (arg_bytes(args, length, 1, signer_id, 32)) {
    case arg_state::ok:
      break;
    case arg_state::missing_or_wrong_type:
      velk_rpc_server_error(req, 400, "Argument 2 (signerId) must be Buffer(32)");
      return;
    case arg_state::wrong_size:
      velk_rpc_server_error(req, 400, "Argument 2 (signerId) must be 32 bytes");
      return;
  }
  velk_identity_db* db = velk_core_identities(core);
  if (!velk_identity_exists(db, uid)) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  const velk_signer* found = velk_identity_find_signer(db, uid, signer_id);
  if (found == nullptr) {
    velk_rpc_server_error(req, 404, "Signer not found in identity");
    return;
  }
  // Copied because found points into the record that the removal is about to change. The copy can
  // hold a private key, hence the wipe after use.
  velk_signer copy = *found;
  bool removed = velk_identity_remove_signer(db, uid, copy) == 0;
  explicit_bzero(copy.private_key, sizeof copy.private_key);
  // The handshake checks a peer's signer only when the link opens: a device
  // whose signer was removed would otherwise keep its links as the identity.
  // Gone from memory counts, even when the file could not be written.
  if (velk_identity_find_signer(db, uid, signer_id) == nullptr) {
    // Both the identity and the signer must match, so links of other devices of the same identity
    // stay open.
    velk_ops::close_links_where(core, [&](const velk_connection_facts& f) {
      return std::memcmp(f.ruid.data(), uid, 32) == 0 && std::memcmp(f.rsid.data(), signer_id, 32) == 0;
    });
  }
  // Sent even when removed is false, since the signer may be gone from memory although the save
  // failed.
  velk_core_signal_apps_about(core, "identity", uid);
  uint8_t buffer[8];
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer, sizeof buffer);
  // The reply is a bare boolean, not a map with a key as in signer_add.
  velk_cbor_root_bool(&w, removed);
  ack_writer(req, &w, 500, "Failed writing response");
}

}  // namespace velk_identity_ops
