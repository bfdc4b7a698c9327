// Contact and join requests between two cores, on a link of their own (hello
// type 3): the requester presents its certificate ("contactRequest"), the
// answering core checks it, parks it for its owner or answers at once, and
// the outcome (a certificate of the identity asked) is checked and applied
// by the requester. Neither side knows the other's keys when the link opens,
// so each certificate must prove the key that signed the link's handshake,
// and only what it proves is kept (certificate_proof.h).
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../ops/op_support.h"
#include "certificate_proof.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/core.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/join_window.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_removal.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/relay/identity_hooks.h"

namespace {

using velk_walk::Cursor;
using velk_walk::Major;

constexpr size_t kMaxData = kVelkCertExportSize;  // 2,048
constexpr size_t kMaxMeta = 512;
constexpr size_t kMaxJoinCode = 6;

velk_tcp_pool* pool_of(velk_core* core) { return velk_core_tcp_pool(core); }

void close_link(velk_core* core, velk_connection* conn) {
  if (velk_tcp_pool* pool = pool_of(core)) pool->close(conn);
}

void ack_cert(velk_rpc_server_req* req, velk_core* core, const uint8_t* luid) {
  std::vector<uint8_t> cert(kVelkCertSize);
  size_t length = cert.size();
  if (velk_identity_build_cert(velk_core_identities(core), luid, nullptr, 0, cert.data(), &length) != 0) {
    velk_rpc_server_error(req, 500, "Cert build failed");
    return;
  }
  velk_rpc_server_send_ack(req, cert.data(), length);
}

// Stores the request for the owner and tells the requester it waits. While
// one key's request waits, another key of the uid takes nothing of its
// place: the owner compares the waiting key's check code, and accepting
// stores that key.
void park(velk_rpc_server_req* req, velk_core* core, velk_connection* conn, std::span<const uint8_t> data,
          std::span<const uint8_t> meta, const uint8_t requester_key[32]) {
  const velk_request* waiting =
      velk_request_find(velk_core_requests(core), kVelkRequestIncoming, conn->luid.data(), conn->ruid.data());
  if (waiting != nullptr && waiting->status == kVelkRequestPending &&
      std::memcmp(waiting->remote_public_key, requester_key, 32) != 0) {
    velk_log("contactRequest refused: another key's request for the identity waits");
    velk_rpc_server_error(req, 403, "Identity known with other signers");
    return;
  }
  velk_request* stored = velk_request_add_incoming(velk_core_requests(core), conn->luid.data(), data.data(),
                                                   data.size(), meta.data(), meta.size(), conn->remote_address);
  if (stored == nullptr) {
    velk_rpc_server_error(req, 500, "Could not store request");
    return;
  }
  if (stored->remote_host != conn->rhid) {
    stored->remote_host = conn->rhid;
    velk_request_db_save(velk_core_requests(core));
  }
  if (velk_tcp_pool* pool = pool_of(core)) {
    pool->mark_connected(conn);
    // A decision made while the requester waits goes out at once; past its
    // own re-send interval the requester asks again anyway.
    const bool join = velk_meta_is_join_identity(meta.data(), meta.size()) == 1;
    pool->park_request_link(conn, join ? kVelkJoinResend : kVelkContactResend);
  }
  uint8_t reply[32];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, reply, sizeof reply);
  velk_cbor_append_string(&w, "status", "pending");
  velk_ops::ack_writer(req, &w, 500, "Could not store request");
  velk_core_signal_admins_about(core, "contactRequest", conn->luid.data());
}

// A decline answers the key that was declined, whichever of this core's
// identities it asks: another key claiming the same uid is not refused in
// the owner's name.
bool declined_before(velk_core* core, const uint8_t key[32]) {
  return velk_request_key_declined(velk_core_requests(core), key);
}

void answer_join(velk_rpc_server_req* req, velk_core* core, velk_connection* conn, std::span<const uint8_t> data,
                 std::span<const uint8_t> meta, const uint8_t requester_key[32]) {
  velk_identity_db* ids = velk_core_identities(core);
  velk_identity* id = velk_identity_find(ids, conn->luid.data());
  const uint8_t* luid = conn->luid.data();
  if (id == nullptr) {
    velk_log("join-identity request rejected: join mode not enabled for '%s'", "(unknown)");
    velk_rpc_server_error(req, 403, "Join mode not enabled");
    return;
  }
  bool zero = true;
  for (int i = 0; i < 32; ++i) zero = zero && requester_key[i] == 0;
  for (int i = 0; !zero && i < id->signer_count; ++i) {
    if (std::memcmp(id->signers[i].public_key, requester_key, 32) == 0) return ack_cert(req, core, luid);
  }
  char code[kMaxJoinCode + 1] = {};
  const char* given = nullptr;
  if (auto root = velk_walk::root(meta.data(), meta.size())) {
    auto c = velk_walk::get(*root, "code");
    if (c && velk_ops::text_at_most(*c, code, kMaxJoinCode)) given = code;
  }
  switch (velk_join_window_check(ids, id, requester_key, given, velk_core_time(core))) {
    case velk_join_verdict::already_joined:
      return ack_cert(req, core, luid);
    case velk_join_verdict::pending:
      return park(req, core, conn, data, meta, requester_key);
    case velk_join_verdict::wrong_code:
      velk_rpc_server_error(req, 403, "Invalid join code");
      return;
    case velk_join_verdict::not_enabled:
      velk_rpc_server_error(req, 403, "Join mode not enabled");
      return;
  }
}

// ---- requesting side ----

// The request this core sent that the link's answer settles: the pair's
// outgoing request as stored now, when the code it was made from (or the
// device heard nearby) lists the key that proved the link. A request made
// since from another code is not the peer's to end, whatever code the link
// was dialled from.
velk_request* answered_request(velk_core* core, const velk_connection* conn) {
  velk_request* r = velk_request_find(velk_core_requests(core), kVelkRequestOutgoing, conn->luid.data(),
                                      conn->ruid.data());
  if (r == nullptr) return nullptr;
  for (const velk_id32& key : velk_cert_signer_keys(r->cert.data(), r->cert.size())) {
    if (velk_link_proven_by(conn, key.data())) return r;
  }
  return nullptr;
}

// The link's peer proved a key of the code it was dialled from, but the
// request that code made has since been replaced or ended: what it says
// settles nothing, and the owner hears nothing of it.
void ignore_stale_link(velk_core* core, velk_connection* conn, const char* what) {
  velk_log("Contact request %s on the link of a replaced or ended request; ignored", what);
  close_link(core, conn);
}

void contact_request_outcome(velk_core* core, velk_connection* conn, const Cursor& cert);

// Why a sent request ended without a contact: the peer's answer (its code
// and text) or this core's own reason for refusing the peer's answer.
struct request_end {
  int code = 0;
  std::string_view peer_text;
  std::string_view reason;
};

// Tells the owner's apps why the peer's answer gave no contact (`signal` is
// "contactRequest.declined" or "contactRequest.rejected"). When it ended a
// request (`ended`), the value names it too (ruid and the name its code
// gave), so the owner's page can say so where it shows the request; an
// answer refused while the request stands names none.
void signal_request_end(velk_core* core, const velk_connection* conn, const velk_request* ended, const char* signal,
                        const request_end& why) {
  char name[kVelkNameSize] = {};
  const bool named = ended != nullptr && velk_cert_read_name(ended->cert.data(), ended->cert.size(), name);
  const std::string peer_text(why.peer_text);
  const std::string reason(why.reason);
  std::vector<uint8_t> value(160 + kVelkNameSize + peer_text.size() + reason.size());
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, value.data(), value.size());
  velk_cbor_root_array(&w);
  velk_cbor_append_text_item(&w, signal);
  velk_cbor_open_map_item(&w);
  velk_cbor_append_bytes(&w, "luid", conn->luid.data(), 32);
  if (ended != nullptr) velk_cbor_append_bytes(&w, "ruid", ended->ruid, 32);
  if (named) velk_cbor_append_string(&w, "name", name);
  if (why.code != 0) velk_cbor_append_int(&w, "code", why.code);
  if (!peer_text.empty()) velk_cbor_append_string(&w, "msg", peer_text.c_str());
  if (!reason.empty()) velk_cbor_append_string(&w, "reason", reason.c_str());
  size_t n = velk_cbor_writer_finish(&w);
  if (n > 0) velk_core_signal_admins_value(core, value.data(), n, conn->luid.data());
}

// Whether the peer proved on this link a signer that the invitation or join
// code lists: only such a peer speaks for the identity asked, so only its
// refusal ends the request.
bool link_proven_by_listed_signer(const velk_connection* conn) {
  for (const auto& listed : conn->answer_signers) {
    if (velk_link_proven_by(conn, listed.data())) return true;
  }
  return false;
}

void contact_request_reply(velk_rpc_client_req* req, velk_connection* conn, const uint8_t* frame, size_t length) {
  velk_core* core = conn->core;
  auto root = velk_walk::root(frame, length);
  auto data = root ? velk_walk::get(*root, "data") : std::nullopt;
  if (req->err) {
    auto code_value = data ? velk_walk::get(*data, "code") : std::nullopt;
    auto code = code_value ? velk_walk::integer(*code_value) : std::nullopt;
    int c = code ? static_cast<int>(*code) : 0;
    bool declined = c == 460;
    auto msg_value = data ? velk_walk::get(*data, "msg") : std::nullopt;
    auto msg = msg_value ? velk_walk::text(*msg_value) : std::nullopt;
    if (!link_proven_by_listed_signer(conn)) {
      // Whoever answers at the code's address without its key; the request
      // is sent again later.
      velk_log("Contact request refused (%d) by a peer that proved no signer of the code; ignored", c);
      close_link(core, conn);
      return;
    }
    velk_request* asked = answered_request(core, conn);
    if (asked == nullptr) return ignore_stale_link(core, conn, declined ? "declined" : "rejected");
    if (c == 403 && conn->request_sent_unproven) {
      // The peer could not check a certificate that went without this
      // device's signer proof (its backend hands the proof, and may not
      // have yet): no answer to the request, which waits for the proof.
      velk_log("Contact request refused (%d) without this device's signer proof; sent again once it is held", c);
      const velk_identity* own = velk_identity_find(velk_core_identities(core), conn->luid.data());
      if (own != nullptr && !own->genesis.empty()) velk_request_resend_soon(velk_core_requests(core), asked);
      close_link(core, conn);
      return;
    }
    velk_log("Contact request %s by remote core (%d)", declined ? "declined" : "rejected", c);
    const velk_request ended = *asked;
    velk_request_remove(velk_core_requests(core), asked);
    signal_request_end(core, conn, &ended, declined ? "contactRequest.declined" : "contactRequest.rejected",
                       {c, msg.value_or(std::string_view{}), {}});
    close_link(core, conn);
    return;
  }
  auto status = data ? velk_walk::get(*data, "status") : std::nullopt;
  auto status_text = status ? velk_walk::text(*status) : std::nullopt;
  if (status_text && *status_text == "pending") {
    velk_log("Contact request parked as pending at the responder");
    velk_core_signal_admins_about(core, "contactRequest.pending", conn->luid.data());
    return;
  }
  auto inner = data ? velk_walk::get(*data, "data") : std::nullopt;
  auto exported = inner ? velk_walk::bytes(*inner) : std::nullopt;
  if (!exported || exported->size() > kMaxData) {
    velk_log("Could not import contact cert, data.data not CborByteStringType");
    return;
  }
  contact_request_outcome(core, conn, *data);
}

// Whether `key` is among `listed` (the signer keys of a code).
bool listed_in(const std::vector<velk_id32>& listed, const uint8_t key[32]) {
  for (const auto& l : listed) {
    if (std::memcmp(l.data(), key, 32) == 0) return true;
  }
  return false;
}

// What the answer adds beyond the code's signers is not taken; a joining
// device keeps its own signer too.
void keep_listed_signers(const std::vector<velk_id32>& listed, velk_identity* received, const velk_signer* mine) {
  int kept = 0;
  for (int i = 0; i < received->signer_count; ++i) {
    const velk_signer& s = received->signers[i];
    bool own = mine != nullptr && std::memcmp(s.public_key, mine->public_key, 32) == 0;
    if (own || listed_in(listed, s.public_key)) received->signers[kept++] = s;
  }
  for (int i = kept; i < received->signer_count; ++i) received->signers[i] = velk_signer{};
  received->signer_count = kept;
}

// Refuses the answer: the owner hears why ("contactRequest.rejected" with
// the local identity and the reason). An answer from a signer of the code
// ends the request; one from anyone else does not, and the request is sent
// again later.
void refuse_answer(velk_core* core, velk_connection* conn, const char* reason, bool ends_request = true) {
  velk_log("contactRequest outcome: %s; refused", reason);
  velk_request* asked = ends_request ? answered_request(core, conn) : nullptr;
  std::optional<velk_request> ended;
  if (asked != nullptr) ended = *asked;
  velk_request_remove(velk_core_requests(core), asked);
  signal_request_end(core, conn, ended ? &*ended : nullptr, "contactRequest.rejected", {0, {}, reason});
  close_link(core, conn);
}

// Takes over the joined identity when it lists this core's signer; false
// when it does not (nothing is taken over). The temporary identity is left
// for the caller to remove once the link is done with.
bool adopt_joined_identity(velk_core* core, velk_connection* conn, velk_identity* received) {
  velk_identity_db* ids = velk_core_identities(core);
  const uint8_t* old_uid = conn->luid.data();
  const velk_signer* mine = velk_identity_local_signer(ids, old_uid);
  bool claimed = false;
  for (int i = 0; mine != nullptr && i < received->signer_count; ++i) {
    velk_signer& s = received->signers[i];
    if (std::memcmp(s.public_key, mine->public_key, 32) != 0) continue;
    std::memcpy(s.private_key, mine->private_key, sizeof s.private_key);
    s.has_private_key = 1;
    received->has_private_key = 1;
    claimed = true;
    velk_log("join-identity: Claimed signer in identity '%s'", received->name);
    break;
  }
  if (!claimed) {
    velk_log("join-identity: FAILED — our signer not found in received identity (%d signers, max %d)",
             received->signer_count, kVelkMaxSigners);
    return false;
  }
  received->hosts.clear();
  velk_identity_save(ids, received);
  // A contact record taken over keeps only the signers the code listed:
  // devices whose keys went keep no link as the identity.
  if (const velk_identity* kept = velk_identity_find(ids, received->uid)) {
    velk_core_end_links_of_dropped_signers(core, *kept);
  }
  velk_core_refresh_own_hosts(core);
  // Reachable as the joined identity through the relays the temporary one
  // used; the temporary one's registrations end with it.
  velk_core_local_identity_added(core, received->uid);
  if (core->services.dht) core->services.dht->presence_dirty();
  velk_core_signal_apps_about(core, "identity", received->uid);
  velk_log("join-identity: Now acting as '%s'", received->name);
  return true;
}

void contact_request_outcome(velk_core* core, velk_connection* conn, const Cursor& cert) {
  auto data_value = velk_walk::get(cert, "data");
  auto data = data_value ? velk_walk::bytes(*data_value) : std::nullopt;
  velk_identity received;
  if (!data || velk_identity_from_cbor(data->data(), data->size(), &received) != 0) {
    // Nothing more can come that would settle it: end the link now.
    velk_log("contactRequest outcome: cannot parse identity from cert");
    close_link(core, conn);
    return;
  }
  velk_certificate_check check;
  if (std::memcmp(received.uid, conn->ruid.data(), 32) == 0) check = velk_certificate_prove(conn, cert, *data, received);
  if (check.unproven_signer != nullptr) {
    // Signed by the link's key, which nothing shows to be the identity's:
    // not the identity's answer, so the request stays out.
    velk_identity_release(&received);
    std::string reason = std::string("answer's signer not proven a signer of the identity (") +
                         check.unproven_signer + ")";
    return refuse_answer(core, conn, reason.c_str(), false);
  }
  std::optional<velk_certificate_proof>& proof = check.proof;
  if (!proof) {
    velk_log("contactRequest outcome: certificate does not prove the identity asked; ignored");
    velk_identity_release(&received);
    close_link(core, conn);
    return;
  }
  velk_identity_db* ids = velk_core_identities(core);
  const std::vector<uint8_t>& meta = conn->request_meta;
  const bool join = velk_meta_is_join_identity(meta.data(), meta.size()) == 1;
  if (!listed_in(conn->answer_signers, proof->signer.public_key)) {
    velk_identity_release(&received);
    return refuse_answer(core, conn, "answer not signed by a signer of the invitation", false);
  }
  // Counted against the request as stored now: the code the user holds.
  velk_request* asked = answered_request(core, conn);
  if (asked == nullptr) {
    velk_identity_release(&received);
    return ignore_stale_link(core, conn, "answered");
  }
  if (velk_request_key_declined(velk_core_requests(core), proof->signer.public_key)) {
    velk_identity_release(&received);
    return refuse_answer(core, conn, "answer signed by a key declined on this device");
  }
  const std::vector<velk_id32> listed = velk_cert_signer_keys(asked->cert.data(), asked->cert.size());
  const velk_signer* mine = join ? velk_identity_local_signer(ids, conn->luid.data()) : nullptr;
  keep_listed_signers(listed, &received, mine);
  // An identity this device joins is its own: it keeps every signer the
  // code and the answer list. A contact's keys declined here stay out.
  if (!join) velk_request_drop_declined_signers(velk_core_requests(core), &received);
  uint8_t uid[32];
  std::memcpy(uid, received.uid, 32);
  const velk_identity* stored = velk_identity_find(ids, uid);
  if (stored != nullptr && !velk_identity_holds_key(*stored, proof->signer.public_key)) {
    // The uid is held here with other signers (a contact of another local
    // identity, say): neither its record nor its hosts are the answerer's,
    // and a join must not take it over.
    velk_identity_release(&received);
    return refuse_answer(core, conn, "identity known here with other signers");
  }
  if (join && stored != nullptr && stored->has_private_key) {
    // Taking it over would replace one of this device's own identities, its
    // keys and contacts with it.
    velk_identity_release(&received);
    return refuse_answer(core, conn, "the identity is already one of this device's own");
  }
  // A closed link's slot may be reused: the temporary uid is kept apart.
  const velk_id32 temporary = conn->luid;
  // What the answer gives is saved before the request goes: a crash in
  // between leaves a request answered twice, never an answer lost.
  if (join) {
    // The genesis proves this identity's signers to the cores it asks later.
    received.genesis = proof->genesis;
    if (!adopt_joined_identity(core, conn, &received)) {
      velk_identity_release(&received);
      return refuse_answer(core, conn, "the answer does not list this device");
    }
  } else {
    if (stored != nullptr) {
      for (const velk_host& host : received.hosts) velk_identity_update_host(ids, uid, host);
      velk_core_drop_declined_signers(core);
    } else if (velk_identity_save(ids, &received) != 0) {
      velk_log("Failed to save contact identity from c2c request");
    } else {
      velk_core_signal_apps_about(core, "identity", conn->luid.data());
    }
    velk_identity_add_contact(ids, conn->luid.data(), uid);
    velk_request_remove(velk_core_requests(core), asked);
  }
  velk_identity_release(&received);
  velk_core_signal_admins_about(core, "contactRequestAccepted", conn->luid.data());
  close_link(core, conn);
  // The temporary identity goes as any removed identity does, its request,
  // pins and links with it; this link is closed already.
  if (join) velk_core_remove_identity(core, temporary.data());
}

}  // namespace

void velk_core_send_contact_request(velk_core* core, velk_connection* conn) {
  if (velk_tcp_pool* pool = pool_of(core)) pool->mark_connected(conn);
  std::vector<uint8_t> cert(kVelkCertSize);
  size_t length = cert.size();
  const std::vector<uint8_t>& meta = conn->request_meta;
  if (velk_identity_build_cert(velk_core_identities(core), conn->luid.data(), meta.empty() ? nullptr : meta.data(),
                               meta.size(), cert.data(), &length) != 0) {
    velk_log("Could not construct the signed cert");
    close_link(core, conn);
    return;
  }
  // Only a proof the core does not hold yet can come; one too large for a
  // certificate stays so, and a refusal of it is the peer's answer.
  const velk_identity* own = velk_identity_find(velk_core_identities(core), conn->luid.data());
  conn->request_sent_unproven = own != nullptr && own->genesis.empty();
  std::vector<uint8_t> args(length + 8);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, args.data(), args.size());
  velk_cbor_root_array(&w);
  velk_cbor_append_raw_item(&w, cert.data(), length);
  size_t n = velk_cbor_writer_finish(&w);
  if (n == 0 || rpc_client_request(&conn->rpc, "contactRequest", args.data(), n, contact_request_reply, conn) ==
                    nullptr) {
    // The request store sends again later; this link has nothing to carry.
    velk_log("velk_core_send_contact_request: rpc_client_request failed");
    close_link(core, conn);
  }
}

void velk_core_op_contact_request(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = velk_ops::core_of(req);
  velk_connection* conn = req->peer;
  auto cert = velk_ops::arg(args, length, 0);
  if (!cert || !velk_walk::is(*cert, Major::Map)) {
    velk_log("Cannot get the object '0'");
    velk_rpc_server_error(req, 501, "Bad contact request args");
    return;
  }
  auto data_value = velk_walk::get(*cert, "data");
  auto data = data_value ? velk_walk::bytes(*data_value) : std::nullopt;
  if (!data || data->size() > kMaxData) {
    velk_log("0.data not bin data");
    velk_rpc_server_error(req, 502, "contact req args does not have { data: <Buffer> }.");
    return;
  }
  auto exported = velk_walk::root(data->data(), data->size());
  std::optional<Cursor> transport;
  if (exported) {
    auto hosts = velk_walk::get(*exported, "hosts");
    auto host = hosts ? velk_walk::first_element(*hosts) : std::nullopt;
    auto transports = host ? velk_walk::get(*host, "transports") : std::nullopt;
    transport = transports ? velk_walk::first_element(*transports) : std::nullopt;
  }
  if (!transport || !velk_walk::text(*transport)) velk_log("Contact request: no transports in data field!");
  auto meta_value = velk_walk::get(*cert, "meta");
  auto meta = meta_value ? velk_walk::bytes(*meta_value) : std::nullopt;
  if (!meta || meta->size() > kMaxMeta) {
    velk_log("0.meta not bin data");
    velk_rpc_server_error(req, 502, "contact req args does not have { meta: <Buffer> }.");
    return;
  }
  auto signatures = velk_walk::get(*cert, "signatures");
  if (!signatures || !velk_walk::is(*signatures, Major::Array)) {
    velk_log("0.signatures not array");
    velk_rpc_server_error(req, 503, "contact req args does not have { signatures: [...] }.");
    return;
  }
  uint8_t uid[32];
  auto uid_value = exported ? velk_walk::get(*exported, "uid") : std::nullopt;
  if (!uid_value || !velk_walk::bytes_exact(*uid_value, uid, 32)) {
    velk_rpc_server_error(req, 502, "Bad cert: no uid");
    return;
  }
  // Nothing is stored or answered for a certificate that does not prove the
  // requester holds the key it names.
  velk_identity presented;
  velk_certificate_check check;
  if (velk_identity_from_cbor(data->data(), data->size(), &presented) == 0) {
    check = velk_certificate_prove(conn, *cert, *data, presented);
  }
  if (check.unproven_signer != nullptr) {
    // A key binds itself to a uid only by the uid's genesis and the
    // identity's own entries: a stranger claiming someone's uid gets nothing.
    velk_identity_release(&presented);
    velk_log("contactRequest refused: signer not proven a signer of the identity (%s)", check.unproven_signer);
    std::string message = std::string("Signer not proven a signer of the identity: ") + check.unproven_signer;
    velk_rpc_server_error(req, 403, message.c_str());
    return;
  }
  std::optional<velk_certificate_proof>& proof = check.proof;
  if (!proof) {
    velk_identity_release(&presented);
    velk_log("contactRequest refused: certificate not proven by the link's signer");
    velk_rpc_server_error(req, 403, "Certificate not verified");
    return;
  }
  // A key the owner declined is declined for every identity of this core,
  // whatever it asks (a device of the identity asked is its own, not one
  // declines are about).
  if (declined_before(core, proof->signer.public_key) &&
      velk_identity_find_signer(velk_core_identities(core), conn->luid.data(), conn->rsid.data()) == nullptr) {
    velk_identity_release(&presented);
    velk_rpc_server_error(req, 460, "Declined");
    return;
  }
  // A uid whose signers this core holds already is not taken over by
  // another key claiming it.
  if (velk_request_held_by_others(velk_core_requests(core), uid, proof->signer.public_key)) {
    velk_identity_release(&presented);
    velk_log("contactRequest refused: identity known with other signers");
    velk_rpc_server_error(req, 403, "Identity known with other signers");
    return;
  }
  // What is kept and shown of the requester is what the request proves: the
  // proving signer leads, so the check code and the join rule read it.
  velk_identity_keep_proven(&presented, *proof);
  // Nor is a key the owner declined, beside the one that signed.
  velk_request_drop_declined_signers(velk_core_requests(core), &presented, proof->signer.public_key);
  std::vector<uint8_t> proven(kMaxData);
  size_t proven_length = 0;
  int exported_rc = velk_identity_export_record(presented, proven.data(), proven.size(), &proven_length);
  velk_identity_release(&presented);
  if (exported_rc != 0) {
    velk_rpc_server_error(req, 500, "Could not store request");
    return;
  }
  proven.resize(proven_length);
  const uint8_t* requester_key = proof->signer.public_key;

  std::memcpy(conn->ruid.data(), uid, 32);
  if (velk_meta_is_join_identity(meta->data(), meta->size())) {
    answer_join(req, core, conn, proven, *meta, requester_key);
    return;
  }
  if (velk_identity_is_contact(velk_core_identities(core), conn->luid.data(), uid) == 1) {
    velk_log("contactRequest: already satisfied — answering with cert");
    ack_cert(req, core, conn->luid.data());
    return;
  }
  park(req, core, conn, proven, *meta, requester_key);
}

void velk_core_op_contact_request_result(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = velk_ops::core_of(req);
  velk_connection* conn = req->peer;
  velk_log("contactRequestResult received (outgoing=%d)", conn->outgoing ? 1 : 0);
  if (!conn->contact_request || !conn->outgoing) {
    velk_rpc_server_error(req, 403, "Not a solicited result");
    return;
  }
  auto result = velk_ops::arg(args, length, 0);
  auto status = result ? velk_walk::get(*result, "status") : std::nullopt;
  auto status_text = status ? velk_walk::text(*status) : std::nullopt;
  if (status_text && *status_text == "declined") {
    if (!link_proven_by_listed_signer(conn)) {
      velk_log("Contact request declined by a peer that proved no signer of the code; ignored");
      velk_rpc_server_error(req, 403, "Not a solicited result");
      close_link(core, conn);
      return;
    }
    velk_request* asked = answered_request(core, conn);
    if (asked == nullptr) {
      velk_ops::ack_empty(req);
      return ignore_stale_link(core, conn, "declined");
    }
    velk_log("Contact request declined by remote core (pushed)");
    const velk_request ended = *asked;
    velk_request_remove(velk_core_requests(core), asked);
    signal_request_end(core, conn, &ended, "contactRequest.declined", {});
    velk_ops::ack_empty(req);
    close_link(core, conn);
    return;
  }
  auto data_value = result ? velk_walk::get(*result, "data") : std::nullopt;
  auto data = data_value ? velk_walk::bytes(*data_value) : std::nullopt;
  if (!data || data->size() > kMaxData) {
    velk_rpc_server_error(req, 502, "Bad result payload");
    return;
  }
  velk_ops::ack_empty(req);
  contact_request_outcome(core, conn, *result);
}
