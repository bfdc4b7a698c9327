// The contact and join operations: importing and adding contacts, sending a
// request to another core, listing, accepting and declining stored requests,
// and the join window.
#include <algorithm>
#include <cstring>
#include <list>
#include <span>
#include <string>
#include <vector>

#include "identity_ops.h"
#include "velk/core/app/app_format.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_removal.h"
#include "velk/core/identity_service.h"
#include "velk/core/platform.h"
#include "velk/core/timers.h"

namespace velk_identity_ops {

namespace {

using velk_walk::Cursor;

// Bounds, in bytes, both an imported identity and the whole cert of an outgoing request.
constexpr size_t kMaxImport = 16384;
constexpr uint32_t kJoinDefaultTtl = 600;
// A longer ttl is cut to this, not refused.
constexpr uint32_t kJoinMaxTtl = 3600;
// Bounds the data field inside the cert, a second and tighter limit than the one on the cert
// around it.
constexpr size_t kMaxRequestData = 1024;
constexpr size_t kMaxRequestMeta = 512;
// A listed request beside its cert and meta: keys, the two ids, name,
// kind, status, time, up to 16 signers with their names, the check code
// and the device name.
constexpr size_t kRequestEntryFields = 256 + kVelkMaxSigners * (48 + kVelkNameSize) + 2 * kVelkNameSize;
// One entry of the sent list: keys, the two ids, name, kind and two times.
constexpr size_t kSentEntrySize = 160 + kVelkNameSize;
// The whole list (the requests the bounds let wait, and the declined ones
// kept) goes in one app-protocol frame.
static_assert(64 + (kVelkWaitingTotal + kVelkDeclinedListed) *
                           (kVelkRequestCertMax + kVelkRequestMetaMax + kRequestEntryFields) <=
                  velk_app_wire::kMaxPayload,
              "the request list must fit one frame");

// luid and ruid of accept and decline; false after answering.
bool pair_args(velk_rpc_server_req* req, const uint8_t* args, size_t length, uint8_t luid[32],
               uint8_t ruid[32]) {
  if (arg_bytes(args, length, 0, luid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 345, "Invalid luid.");
    return false;
  }
  if (arg_bytes(args, length, 1, ruid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 345, "Invalid ruid.");
    return false;
  }
  return true;
}

// The identity whose join window argument 0 names; nullptr after answering.
velk_identity* join_identity(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t uid[32];
  if (arg_bytes(args, length, 0, uid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 8, "Invalid uid argument");
    return nullptr;
  }
  // The join handlers change the window through this pointer, so it has to be the database's own
  // record and not a copy of it.
  velk_identity* id = velk_identity_find(velk_core_identities(core_of(req)), uid);
  if (id == nullptr) velk_rpc_server_error(req, 404, "Identity not found");
  return id;
}

// `who` is the identity the caller parsed from r's cert: name, signers and device come from there,
// while ids, kind, status and time come from the stored request. The signer name, fingerprint,
// device, meta and cert are left out when there is nothing to give, so a reader has to take them
// as optional. A field added here has to be counted in kRequestEntryFields too, since
// contact_request_list sizes its buffer by it.
void write_request_entry(velk_cbor_writer* w, const velk_request& r, const velk_identity& who) {
  velk_cbor_open_map_item(w);
  velk_cbor_append_bytes(w, "luid", r.luid, 32);
  velk_cbor_append_bytes(w, "ruid", r.ruid, 32);
  velk_cbor_append_string(w, "name", who.name);
  velk_cbor_append_string(w, "kind", r.kind == kVelkRequestJoin ? "join" : "contact");
  velk_cbor_append_string(w, "status", r.status == kVelkRequestDeclined ? "declined" : "pending");
  velk_cbor_append_int64(w, "created", r.created);
  velk_cbor_open_array(w, "signers");
  for (int i = 0; i < who.signer_count; ++i) {
    velk_cbor_open_map_item(w);
    velk_cbor_append_bytes(w, "pubkey", who.signers[i].public_key, 32);
    if (who.signers[i].name[0]) velk_cbor_append_string(w, "name", who.signers[i].name);
    velk_cbor_close_map(w);
  }
  velk_cbor_close_array(w);
  if (who.signer_count > 0) {
    char fingerprint[kVelkFingerprintSize];
    // Made from signers[0], the same key contact_request_accept puts into the identity for a join,
    // so the code the owner compares belongs to the key that gets in.
    velk_fingerprint(who.signers[0].public_key, fingerprint);
    velk_cbor_append_string(w, "fingerprint", fingerprint);
  }
  if (!who.hosts.empty() && who.hosts.front().name[0]) {
    velk_cbor_append_string(w, "device", who.hosts.front().name);
  }
  if (!r.meta.empty()) velk_cbor_append_bytes(w, "meta", r.meta.data(), r.meta.size());
  if (!r.cert.empty()) velk_cbor_append_bytes(w, "cert", r.cert.data(), r.cert.size());
  velk_cbor_close_map(w);
}

// Returns false so that a check can answer and leave in one statement.
bool send_refused(velk_rpc_server_req* req, int code, const char* message) {
  velk_rpc_server_error(req, code, message);
  return false;
}

// The remote exported identity of identity.contact.request.send, checked for
// what the request needs (uid, first signer, name, a transport); the first
// transport's text into `transport`. False after answering.
bool read_request_target(velk_rpc_server_req* req, std::span<const uint8_t> cert, std::string* transport) {
  // The checks run from the outside in, and the first that fails sends the one answer. `transport`
  // is written only after the last of them, so it stays as it was on failure.
  auto root = velk_walk::root(cert.data(), cert.size());
  if (!root) return send_refused(req, 345, "Failed to read cert.");
  auto data_value = velk_walk::get(*root, "data");
  if (!data_value || !velk_walk::is(*data_value, velk_walk::Major::Bytes)) {
    return send_refused(req, 345, "Cert does not have { data: <Buffer> }.");
  }
  auto data = velk_walk::bytes(*data_value);
  if (!data) return send_refused(req, 345, "Failed to read cert data.");
  if (data->size() > kMaxRequestData) return send_refused(req, 345, "Cert data too large.");
  // The export is nested: data is a byte string that holds a CBOR map of its own, so it is walked
  // as a second root.
  auto exported = velk_walk::root(data->data(), data->size());
  if (!exported) return send_refused(req, 345, "Failed to read cert data.");
  auto uid = velk_walk::get(*exported, "uid");
  if (!uid) return send_refused(req, 351, "uid not found in cert");
  auto uid_bytes = velk_walk::bytes(*uid);
  if (!uid_bytes || uid_bytes->size() != 32) return send_refused(req, 351, "uid not Buffer(32)");
  auto signers = velk_walk::get(*exported, "signers");
  // Each step passes an empty optional on to the next, so the single test below covers a missing
  // array, an empty one and a first entry without the key.
  auto first = signers ? velk_walk::first_element(*signers) : std::nullopt;
  auto pubkey = first ? velk_walk::get(*first, "pubkey") : std::nullopt;
  if (!pubkey) return send_refused(req, 351, "signers[0].pubkey not found in cert");
  auto key = velk_walk::bytes(*pubkey);
  if (!key || key->size() != 32) return send_refused(req, 351, "signers[0].pubkey not Buffer(32)");
  auto name = velk_walk::get(*exported, "name");
  if (!name || !velk_walk::text(*name)) return send_refused(req, 351, "name not found in cert");
  auto hosts = velk_walk::get(*exported, "hosts");
  auto host = hosts ? velk_walk::first_element(*hosts) : std::nullopt;
  auto transports = host ? velk_walk::get(*host, "transports") : std::nullopt;
  auto url_value = transports ? velk_walk::first_element(*transports) : std::nullopt;
  auto url = url_value ? velk_walk::text(*url_value) : std::nullopt;
  // Only hosts[0].transports[0] is looked at, so a transport further down does not help. A text of
  // 63 bytes passes; one of 64 gets the same answer as none at all.
  if (!url || url->size() > 63) return send_refused(req, 351, "No transports available.");
  *transport = std::string(*url);
  return true;
}

}  // namespace

// Checks every argument before anything is stored, then stores the request and makes a first try
// at once. The result of that try does not enter the answer: true tells the app that the request
// is kept, and contact_request_sent lists it while it is pending.
void contact_request_send(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t luid[32];
  if (arg_bytes(args, length, 0, luid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 345, "Expected luid: Buffer(32)");
    return;
  }
  auto cert_value = arg(args, length, 1);
  if (!cert_value || !velk_walk::is(*cert_value, velk_walk::Major::Bytes)) {
    velk_rpc_server_error(req, 345, "Expected cert: Buffer");
    return;
  }
  auto cert = velk_walk::bytes(*cert_value);
  if (!cert) {
    velk_rpc_server_error(req, 345, "Failed to read cert.");
    return;
  }
  // Tested before the cert is walked, so its size is already bounded when read_request_target
  // reads it.
  if (cert->empty() || cert->size() > kMaxImport) {
    velk_rpc_server_error(req, 345, "Cert too large or empty.");
    return;
  }
  std::string transport;
  if (!read_request_target(req, *cert, &transport)) return;
  const char* shown = transport.rfind("velk://", 0) == 0 ? transport.c_str() + 7 : transport.c_str();
  velk_log("Friend request transport: %s", shown);
  std::span<const uint8_t> meta;
  // Messages count arguments from 1 and arg() from 0, so this is the "Argument 3" below. Meta is
  // optional: if it is absent or cannot be read as bytes, the request is stored with none, and
  // only meta over kMaxRequestMeta is refused.
  if (auto m = arg(args, length, 2)) {
    if (auto bytes = velk_walk::bytes(*m)) {
      if (bytes->size() > kMaxRequestMeta) {
        velk_rpc_server_error(req, 340, "Argument 3 too big");
        return;
      }
      meta = *bytes;
    }
  }
  velk_request_db* requests = velk_core_requests(core);
  velk_request* r = velk_request_add_outgoing(requests, luid, cert->data(), cert->size(), meta.data(), meta.size());
  if (r == nullptr) {
    velk_rpc_server_error(req, 340, "Could not store request intent.");
    return;
  }
  velk_request_retry(requests, r);
  ack_bool(req, true);
}

// Builds the identity in memory from the export, refuses it if a required part is missing, saves
// it, and only then adds its hosts. It puts the identity on no contact list; the answer returns
// the uid and name for the contact_add that may follow.
void contact_import(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  auto c = arg(args, length, 0);
  if (!c || !velk_walk::is(*c, velk_walk::Major::Bytes)) {
    velk_log("Expected argument 1 to be Buffer");
    velk_rpc_server_error(req, 76, "Expected argument 1 to be Buffer");
    return;
  }
  auto data = velk_walk::bytes(*c);
  if (!data) {
    velk_rpc_server_error(req, 76, "Failed to read import data");
    return;
  }
  if (data->size() > kMaxImport) {
    velk_rpc_server_error(req, 76, "Import data too large");
    return;
  }
  auto root = velk_walk::root(data->data(), data->size());
  auto uid = root ? velk_walk::get(*root, "uid") : std::nullopt;
  if (!uid || !velk_walk::bytes(*uid)) {
    velk_rpc_server_error(req, 76, "Invalid import format - expected { uid, name, signers }");
    return;
  }
  velk_identity id;
  if (!velk_walk::bytes_exact(*uid, id.uid, 32)) {
    velk_rpc_server_error(req, 76, "Invalid uid field");
    return;
  }
  auto name = velk_walk::get(*root, "name");
  auto name_text = name ? velk_walk::text(*name) : std::nullopt;
  // A name that does not fit is refused and not cut: it has to be shorter than kVelkNameSize,
  // which leaves room for the terminator in id.name.
  if (!name_text || name_text->size() >= kVelkNameSize) {
    velk_rpc_server_error(req, 76, "Missing or invalid name field");
    return;
  }
  velk_walk::text_fitting(*name, id.name, sizeof id.name);
  if (auto signers = velk_walk::get(*root, "signers")) {
    velk_walk::for_each_element(*signers, [&](const Cursor& s) {
      // Entries past kVelkMaxSigners and entries that are not maps are passed over; the import
      // goes on with the others. The bound also keeps the index below inside the signers array.
      if (id.signer_count >= kVelkMaxSigners || !velk_walk::is(s, velk_walk::Major::Map)) return;
      velk_signer& signer = id.signers[id.signer_count++];
      if (auto pk = velk_walk::get(s, "pubkey")) velk_walk::bytes_exact(*pk, signer.public_key, 32);
      if (auto n = velk_walk::get(s, "name")) velk_walk::text_fitting(*n, signer.name, kVelkNameSize);
    });
  }
  if (auto head = velk_walk::get(*root, "headHash")) {
    // A headHash that is not exactly 32 bytes is marked as absent and does not fail the import.
    id.head_hash_present = velk_walk::bytes_exact(*head, id.head_hash, 32) ? 1 : 0;
  }
  // A key declined here stays out, whichever device of the owner's added
  // the contact: accepting it elsewhere does not undo this device's decline.
  velk_request_drop_declined_signers(velk_core_requests(core), &id);
  // Tested after the declined keys are taken out, so an identity left with none of its keys is
  // refused just like one that listed none.
  if (id.signer_count == 0) {
    velk_rpc_server_error(req, 76, "Identity has no signers");
    return;
  }
  velk_identity_db* db = velk_core_identities(core);
  // An identity already held is not merged or replaced by an import; its record stays as it is.
  if (velk_identity_exists(db, id.uid)) {
    velk_rpc_server_error(req, 202, "Identity already exists.");
    return;
  }
  uint8_t stored_uid[32];
  char stored_name[kVelkNameSize];
  // The host updates and the answer below use these copies, so nothing after the save depends on
  // what velk_identity_save leaves in id.
  std::memcpy(stored_uid, id.uid, 32);
  std::memcpy(stored_name, id.name, sizeof stored_name);
  if (velk_identity_save(db, &id) != 0) {
    velk_rpc_server_error(req, 201, "Failed to save identity.");
    return;
  }
  // Hosts wait until the save has succeeded, because each update finds its record in the database
  // by uid.
  if (auto hosts = velk_walk::get(*root, "hosts")) {
    velk_walk::for_each_element(*hosts, [&](const Cursor& h) {
      if (!velk_walk::is(h, velk_walk::Major::Map)) return;
      velk_host host;
      if (auto v = velk_walk::get(h, "host_id")) velk_walk::bytes_exact(*v, host.host_id, 32);
      if (auto v = velk_walk::get(h, "role")) velk_walk::text_fitting(*v, host.role, kVelkRoleSize);
      if (auto v = velk_walk::get(h, "transports")) {
        velk_walk::for_each_element(*v, [&](const Cursor& t) {
          // Entries that are not text, or that come after kVelkMaxTransports are held, are passed
          // over.
          if (host.transport_count >= kVelkMaxTransports || !velk_walk::text(t)) return;
          velk_walk::text_fitting(t, host.transports[host.transport_count++], kVelkTransportSize);
        });
      }
      // A host without a transport is left out of the record.
      if (host.transport_count > 0) velk_identity_update_host(db, stored_uid, host);
    });
  }
  std::vector<uint8_t> buffer(16384);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer.data(), buffer.size());
  velk_cbor_append_bytes(&w, "uid", stored_uid, 32);
  velk_cbor_append_string(&w, "name", stored_name);
  ack_writer(req, &w, 500, "Internal error");
}

void contact_list(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t uid[32];
  if (arg_bytes(args, length, 0, uid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 400, "Argument 1 must be Buffer(32)");
    return;
  }
  velk_identity_db* db = velk_core_identities(core_of(req));
  const velk_identity* id = velk_identity_find(db, uid);
  if (id == nullptr) {
    velk_rpc_server_error(req, 404, "Identity not found");
    return;
  }
  // Asked of a contact this is an error and not an empty list, so the app can tell a wrong uid
  // from an identity that has no contacts yet.
  if (!id->has_private_key) {
    velk_rpc_server_error(req, 400, "Contact identity has no contacts list");
    return;
  }
  uint8_t buffer[4096];
  velk_cbor_writer w;
  // The bare writer leaves the root to the caller, here an array. Handlers that answer with a map
  // use velk_cbor_writer_init and go straight on to keyed fields.
  velk_cbor_writer_init_bare(&w, buffer, sizeof buffer);
  velk_cbor_root_array(&w);
  for (const velk_id32& c : id->contacts) {
    const velk_identity* contact = velk_identity_find(db, c.data());
    // The list holds uids only, and one of them may have no record here; it is left out and the
    // rest is still answered.
    if (contact == nullptr) continue;
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "uid", contact->uid, 32);
    velk_cbor_append_string(&w, "name", contact->name);
    velk_cbor_close_map(&w);
  }
  ack_writer(req, &w, 500, "Internal error", "CBOR error in identity_contact_list");
}

void contact_add(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t luid[32], ruid[32];
  if (arg_bytes(args, length, 0, luid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 400, "Expected luid: Buffer(32)");
    return;
  }
  if (arg_bytes(args, length, 1, ruid, 32) != arg_state::ok) {
    velk_rpc_server_error(req, 400, "Expected ruid: Buffer(32)");
    return;
  }
  velk_identity_db* db = velk_core_identities(core);
  // Both records are looked up first so that the app learns which of the two is missing; only the
  // remote one can be helped by an import.
  if (!velk_identity_exists(db, luid)) {
    velk_rpc_server_error(req, 404, "Local identity not found.");
    return;
  }
  if (!velk_identity_exists(db, ruid)) {
    velk_rpc_server_error(
        req, 404, "Remote identity not found in database. Import it first with identity.contact.import.");
    return;
  }
  // 1 is treated as a change: pending requests are looked at again for luid and apps are
  // signalled. 0 means nothing changed, so repeating the call still answers true but signals
  // nobody. The negative codes answer with an error and return, so the reply after the switch is
  // reached by 0 and 1 alone.
  switch (velk_identity_add_contact(db, luid, ruid)) {
    case 1:
      velk_request_answer_pending(velk_core_requests(core), luid);
      velk_core_signal_apps_about(core, "identity", luid);
      break;
    case 0:
      break;
    case -1:
      velk_rpc_server_error(req, 400, "Invalid parameters.");
      return;
    case -2:
      velk_rpc_server_error(req, 404, "Local identity not found.");
      return;
    case -5:
      velk_rpc_server_error(req, 500, "Memory allocation failed.");
      return;
    default:
      velk_rpc_server_error(req, 500, "Failed to persist contact.");
      return;
  }
  uint8_t buffer[8];
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer, sizeof buffer);
  velk_cbor_root_bool(&w, 1);
  ack_writer(req, &w, 500, "Failed writing response.");
}

// Works in two passes over the same list: the first adds up an upper bound for the buffer, the
// second writes the entries. Both must select by the same direction, or the bound no longer covers
// what is written.
void contact_request_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_request_db* requests = velk_core_requests(core_of(req));
  size_t size = 16;
  for (const velk_request& r : requests->list) {
    // The bound is per request: one with a 300-byte cert and 40 bytes of meta adds 340 plus
    // kRequestEntryFields. The 16 bytes at the start are for the array around the entries.
    if (r.direction == kVelkRequestIncoming) size += r.cert.size() + r.meta.size() + kRequestEntryFields;
  }
  std::vector<uint8_t> buffer(size);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (const velk_request& r : requests->list) {
    if (r.direction != kVelkRequestIncoming) continue;
    velk_identity who;
    // A stored cert that cannot be parsed costs its own entry and not the list; the room counted
    // for it stays unused.
    if (velk_identity_from_cbor(r.cert.data(), r.cert.size(), &who) != 0) continue;
    write_request_entry(&w, r, who);
  }
  ack_writer(req, &w, 344, "Failed writing response.");
}

// The requests this core sent that wait for an answer: the owner's page
// shows them as on their way, so nobody asks twice for want of a word.
void contact_request_sent(velk_rpc_server_req* req, const uint8_t*, size_t) {
  velk_request_db* requests = velk_core_requests(core_of(req));
  // Sized by the limit and not by a count, so it relies on the store holding no more than
  // kVelkOutgoingMax pending outgoing requests, and on kSentEntrySize covering each field written
  // below.
  std::vector<uint8_t> buffer(16 + kVelkOutgoingMax * kSentEntrySize);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  for (const velk_request& r : requests->list) {
    // Outgoing requests in another state than pending stay out of the list.
    if (r.direction != kVelkRequestOutgoing || r.status != kVelkRequestPending) continue;
    // Zeroed first, so a cert that yields no name gives an entry with an empty one.
    char name[kVelkNameSize] = {};
    velk_cert_read_name(r.cert.data(), r.cert.size(), name);
    velk_cbor_open_map_item(&w);
    velk_cbor_append_bytes(&w, "luid", r.luid, 32);
    velk_cbor_append_bytes(&w, "ruid", r.ruid, 32);
    velk_cbor_append_string(&w, "name", name);
    velk_cbor_append_string(&w, "kind", r.kind == kVelkRequestJoin ? "join" : "contact");
    velk_cbor_append_int64(&w, "created", r.created);
    velk_cbor_append_int64(&w, "updated", r.updated);
    velk_cbor_close_map(&w);
  }
  ack_writer(req, &w, 344, "Failed writing response.");
}

// Runs in stages: checks that refuse without changing anything, a snapshot, the change in memory,
// the two saves, and last the signals and messages. Once the change has begun, a path that gives
// up has to call undo before it answers.
void contact_request_accept(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t luid[32], ruid[32];
  if (!pair_args(req, args, length, luid, ruid)) return;
  velk_request_db* requests = velk_core_requests(core);
  velk_request* r = velk_request_find(requests, kVelkRequestIncoming, luid, ruid);
  // Declined requests remain in the list, so finding one is not enough: only a pending one can be
  // accepted.
  if (r == nullptr || r->status != kVelkRequestPending) {
    velk_rpc_server_error(req, 356, "No such contact request found.");
    return;
  }
  velk_identity requester;
  if (velk_identity_from_cbor(r->cert.data(), r->cert.size(), &requester) != 0) {
    velk_rpc_server_error(req, 500, "Stored request cert unparseable.");
    return;
  }
  velk_identity_db* db = velk_core_identities(core);
  // The uid may have become known since the request came (stored, or asked
  // by this core from a code): its hosts and contact slot are then the
  // held signers' business alone. The request's first signer is the one
  // that proved it.
  if (r->kind != kVelkRequestJoin &&
      (requester.signer_count == 0 ||
       velk_request_held_by_others(requests, ruid, requester.signers[0].public_key, r))) {
    velk_identity_release(&requester);
    velk_rpc_server_error(req, 409, "Identity known with other signers");
    return;
  }
  // Nothing of the decision is told before all it changes is saved. It is
  // made in memory; the request leaves the requests file first and the
  // identity file is written once, last: a crash between the two leaves
  // only a request the requester sends again, never one still waiting
  // whose key is already taken in. A write that fails undoes the decision
  // (the request still waits, the app hears of the failure).
  const velk_request asked = *r;
  // Whole lists are copied because the steps below touch several records and requests at once;
  // undo puts the lists back and need not know which steps ran. From here on the code reads
  // `asked` and not r, whose entry may leave the list.
  std::list<velk_identity> records_before = db->records;
  std::list<velk_request> requests_before = requests->list;
  std::vector<velk_id32> declined_before = requests->declined_keys;
  // The owner accepts the key that signed the request, and no other key it
  // declined, for this identity or another.
  if (requester.signer_count > 0) velk_request_lift_decline(requests, requester.signers[0].public_key);
  // The first signer is passed as the exception to the drop; without signers there is none to
  // name.
  velk_request_drop_declined_signers(requests, &requester,
                                     requester.signer_count > 0 ? requester.signers[0].public_key : nullptr);
  if (asked.kind == kVelkRequestJoin) {
    // Only the key whose check code the owner compared joins the identity;
    // another key the new device's identity names proved nothing here.
    if (requester.signer_count > 0) velk_identity_put_signer(db, luid, requester.signers[0]);
    // One accepted device ends the window, so a further one needs join_enable again.
    velk_identity_close_join_window(velk_identity_find(db, luid));
  } else {
    // A uid already held keeps its own signers: the hosts of the request are merged in, its
    // signers are not. An unknown uid is stored with all that is left of the request's identity.
    if (velk_identity_exists(db, ruid)) {
      for (const velk_host& h : requester.hosts) velk_identity_merge_host(db, ruid, h);
      velk_identity_take_declined_keys(db);
    } else if (velk_identity_store(db, &requester) == nullptr) {
      velk_log("Failed to store contact identity");
    }
    int added = velk_identity_put_contact(db, luid, ruid);
    if (added < 0) velk_log("Failed to add contact to local identity: %d", added);
  }
  // The requests this acceptance settles leave the list now, so that the save below covers them;
  // they are kept in `answered` because their senders are told only after both files are written.
  std::vector<velk_request> answered = velk_request_take_satisfied(requests, luid);
  // Moves the snapshots back, so it can run once only; both callers return soon after it. It
  // restores memory alone, and what a file already holds is the caller's concern.
  auto undo = [&] {
    velk_identity_db_restore(db, std::move(records_before));
    requests->list = std::move(requests_before);
    requests->declined_keys = std::move(declined_before);
  };
  if (!velk_request_db_save(requests)) {
    velk_log("Accepting a request not saved; it still waits");
    undo();
    velk_rpc_server_error(req, 500, "Failed to persist decision.");
    return;
  }
  if (velk_identity_db_save(db) != 0) {
    velk_log("Accepting a request not saved; it waits again");
    undo();
    // By now the requests file has been written without the request, so the restored list has to
    // be written again to bring the file back in line with memory.
    if (!velk_request_db_save(requests)) velk_log("The request put back was not saved; it is to be sent again");
    velk_rpc_server_error(req, 500, "Failed to persist decision.");
    return;
  }
  if (asked.kind == kVelkRequestJoin) {
    velk_log("join-identity: Added the joining device's signer");
  } else {
    // A declined key taken out of the record ends its links.
    velk_core_drop_declined_signers(core);
  }
  // Comes after both saves, so an app that reads the identities on this signal finds the state
  // that was kept.
  velk_core_signal_apps_about(core, "identity", luid);
  // A joining device is as much on the local network as a new contact.
  velk_nearby_add_from_request(core, asked);
  velk_request_tell_answered(requests, answered);
  velk_core_signal_admins_about(core, "contactRequestAccepted", luid);
  ack_bool(req, true);
}

// Refuses a join that is already decided, records the decline, and then applies it to contacts and
// links.
void contact_request_decline(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  uint8_t luid[32], ruid[32];
  if (!pair_args(req, args, length, luid, ruid)) return;
  // A join whose key is already a signer here is decided: declining it
  // would take nothing back.
  const velk_request* r = velk_request_find(velk_core_requests(core), kVelkRequestIncoming, luid, ruid);
  // A pair without a request is let through here; velk_request_decline reports it as 0 below.
  if (r != nullptr && r->kind == kVelkRequestJoin) {
    uint8_t sid[32];
    // Signers are looked up by id and the request holds the key, so the id is derived from the key
    // first.
    velk_signer_id(r->remote_public_key, sid);
    if (velk_identity_find_signer(velk_core_identities(core), luid, sid) != nullptr) {
      velk_rpc_server_error(req, 409, "The device is already a signer of this identity");
      return;
    }
  }
  // 0 means no request matched and -1 that the decline was not saved. Both return before any
  // record or link is touched, so keys are taken out only for a decline that is on file.
  switch (velk_request_decline(velk_core_requests(core), luid, ruid)) {
    case 0:
      velk_rpc_server_error(req, 356, "No such contact request found.");
      return;
    case -1:
      velk_rpc_server_error(req, 500, "Failed to persist decline.");
      return;
    default:
      break;
  }
  // Declined for every identity of this core at once: the key leaves the
  // contacts' records that hold it and its links end.
  velk_core_drop_declined_signers(core);
  ack_bool(req, true);
}

// Opens the join window on the identity's record in the database; no file is written here. Calling
// it while a window is open replaces the code and the expiry. All options are checked before the
// record is touched, so a refused code leaves an open window as it was.
void join_enable(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  velk_identity* id = join_identity(req, args, length);
  if (id == nullptr) return;
  if (!id->has_private_key) {
    velk_rpc_server_error(req, 403, "Cannot enable join mode for a contact (no private key)");
    return;
  }
  uint32_t ttl = kJoinDefaultTtl;
  char code[kVelkJoinCodeSize] = {};
  if (auto options = arg(args, length, 1); options && velk_walk::is(*options, velk_walk::Major::Map)) {
    if (auto t = velk_walk::get(*options, "ttl")) {
      auto n = velk_walk::integer(*t);
      // The cap is applied in 128 bits before the cast: a ttl of 2^32 + 5 becomes 3600, while
      // casting first would make it 5. Zero, a negative number or a value that is not an integer
      // keeps the default of 600.
      if (n && *n > 0) ttl = static_cast<uint32_t>(std::min<__int128>(*n, kJoinMaxTtl));
    }
    if (auto c = velk_walk::get(*options, "code")) {
      // A code that is not text counts as not given, and one is made below; a text that is not six
      // digits is an error.
      if (auto text = velk_walk::text(*c)) {
        // Both length and characters are tested: "12345" fails on its length, "12a456" on the
        // letter. The six-byte copy below relies on this.
        bool digits = text->size() == 6;
        for (char ch : *text) digits = digits && ch >= '0' && ch <= '9';
        if (!digits) {
          velk_rpc_server_error(req, 8, "code must be 6 digits");
          return;
        }
        std::memcpy(code, text->data(), 6);
      }
    }
  }
  // The zeroed buffer tells whether a code was given: an accepted one starts with a digit
  // character, and even '0' is 48 and not 0.
  if (code[0] == '\0') {
    uint8_t random[6];
    velk_platform_fill_random(nullptr, random, sizeof random);
    for (int i = 0; i < 6; ++i) code[i] = static_cast<char>('0' + random[i] % 10);
  }
  std::memcpy(id->join_code, code, sizeof code);
  // An absolute time on the core's clock: opened at 1000 with the default ttl, the window ends at
  // 1600.
  id->join_expiry = velk_core_time(core) + ttl;
  // Each window starts its own count, so wrong codes tried in an earlier one do not weigh on the
  // new code.
  id->wrong_join_codes = 0;
  id->join_enabled = 1;
  velk_log("join mode enabled for identity '%s' (%d s window)", id->name, static_cast<int>(ttl));
  velk_core_signal_apps_about(core, "identity", id->uid);

  uint8_t buffer[64];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  // The code is returned even if the app supplied it, since this answer is the only place the
  // handler tells one it made itself.
  velk_cbor_append_string(&w, "code", code);
  velk_cbor_append_int64(&w, "expires", id->join_expiry);
  velk_cbor_append_int64(&w, "ttl", ttl);
  ack_writer(req, &w, 344, "Failed writing response.");
}

// Does not ask whether a window is open or whether the identity has a private key, so a repeated
// call signals and answers the same way again.
void join_disable(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = core_of(req);
  velk_identity* id = join_identity(req, args, length);
  if (id == nullptr) return;
  velk_identity_close_join_window(id);
  velk_log("join mode disabled for identity '%s'", id->name);
  velk_core_signal_apps_about(core, "identity", id->uid);
  ack_empty(req);
}

}  // namespace velk_identity_ops
