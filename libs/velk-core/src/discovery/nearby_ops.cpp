/*
 * Answers the RPC calls that list or clear the nearby table, start an announcement, or send a
 * contact request to a host in it. The handlers reach the table through discovery_of, and without
 * a LAN discovery they still answer: an empty list, a plain true, or error 304 for a contact
 * request. A contact request runs from its checked arguments to the table entry, then to a pool
 * connection, a stored outgoing request and at last the dial. Each path through a handler must
 * send one reply and then return.
 */
#include "velk/core/discovery/nearby_ops.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "../ops/op_support.h"
#include "velk/core/cbor.h"
#include "velk/core/config.h"
#include "velk/core/core.h"
#include "velk/core/discovery/nearby.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"

namespace velk_nearby_ops {

using namespace velk_ops;

namespace {

// The whole list is built in one buffer of this size, and there is no paging.
constexpr size_t kListLimit = 16384;
constexpr size_t kMaxMeta = 512;

// Null while the core runs with the do-nothing discovery service.
velk_lan_discovery* discovery_of(const velk_rpc_server_req* req) {
  // The cast also gives null when the service is some other kind of discovery, so callers test the
  // result before using it.
  return dynamic_cast<velk_lan_discovery*>(core_of(req)->services.discovery.get());
}

// Argument n as a 32-byte byte string; false after answering 307 (the
// texts count arguments from 1).
bool id_arg(velk_rpc_server_req* req, const uint8_t* args, size_t length, size_t n, uint8_t out[32]) {
  // Two checks give two texts: a wrong type or a missing argument reads "not Buffer", a wrong
  // length "not Buffer(32)". With n = 2 the text names argument 3. The error has already been sent
  // when this returns false, so the caller must only return.
  velk_cbor_reader r;
  velk_cbor_value v;
  char msg[48];
  size_t got = 0;
  if (velk_cbor_array_item(&r, args, length, n, &v) != 0 || velk_cbor_type(&v) != VELK_CBOR_TYPE_BYTES) {
    snprintf(msg, sizeof msg, "Argument %zu not Buffer.", n + 1);
    velk_rpc_server_error(req, 307, msg);
    return false;
  }
  if (velk_cbor_bytes_length(&v, &got) != 0 || got != 32 || velk_cbor_copy_bytes(&v, out, 32, &got) != 0) {
    snprintf(msg, sizeof msg, "Argument %zu not Buffer(32).", n + 1);
    velk_rpc_server_error(req, 307, msg);
    return false;
  }
  return true;
}

// What the announcement offers, in the form of an invitation's certificate
// ({data: exported identity}): the announced key and address.
std::vector<uint8_t> invitation_of(const velk_nearby_entry& e, const velk_nearby_address& at) {
  char transport[40];
  snprintf(transport, sizeof transport, "velk://%hhu.%hhu.%hhu.%hhu:%d", at.ip[0], at.ip[1], at.ip[2], at.ip[3],
           at.port);
  uint8_t exported[512];
  velk_cbor_writer inner;
  velk_cbor_writer_init(&inner, exported, sizeof exported);
  velk_cbor_append_bytes(&inner, "uid", e.uid.data(), 32);
  velk_cbor_append_string(&inner, "name", e.name);
  velk_cbor_open_array(&inner, "signers");
  velk_cbor_open_map_item(&inner);
  velk_cbor_append_bytes(&inner, "pubkey", e.pubkey.data(), 32);
  velk_cbor_close_map(&inner);
  velk_cbor_close_array(&inner);
  velk_cbor_open_array(&inner, "hosts");
  velk_cbor_open_map_item(&inner);
  velk_cbor_append_bytes(&inner, "host_id", e.host_id.data(), 32);
  velk_cbor_open_array(&inner, "transports");
  velk_cbor_append_text_item(&inner, transport);
  size_t n = velk_cbor_writer_finish(&inner);
  // The wrapper around the exported bytes is small: two bytes at most to open and end the map,
  // five for the key "data" and three for the header of a byte string of up to 512 bytes. That
  // makes 10, within the 16 added here.
  std::vector<uint8_t> out(n + 16);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out.data(), out.size());
  velk_cbor_append_bytes(&w, "data", exported, n);
  // When the inner writer yields 0, the result is an empty vector and not a wrapper around
  // nothing.
  out.resize(n == 0 ? 0 : velk_cbor_writer_finish(&w));
  return out;
}

}  // namespace

void nearby_list(velk_rpc_server_req* req, const uint8_t*, size_t) {
  std::vector<uint8_t> buffer(kListLimit);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer.data(), buffer.size());
  velk_cbor_root_array(&w);
  uint8_t own[32];
  velk_core_host_id(core_of(req), own);
  if (velk_lan_discovery* discovery = discovery_of(req)) {
    for (const velk_nearby_entry& e : discovery->table()) {
      // This host's own entry is left out by host id and not by uid, so another device of the same
      // identity is still listed.
      if (!e.in_use || std::memcmp(e.host_id.data(), own, 32) == 0) continue;
      if (e.kind == velk_nearby::kKindLocal) {
        char transport[40];
        snprintf(transport, sizeof transport, "velk://%hhu.%hhu.%hhu.%hhu:%d", e.address[0], e.address[1],
                 e.address[2], e.address[3], e.port);
        velk_cbor_open_map_item(&w);
        velk_cbor_append_string(&w, "type", "local");
        velk_cbor_append_string(&w, "name", e.name);
        velk_cbor_append_bytes(&w, "ruid", e.uid.data(), 32);
        velk_cbor_append_bytes(&w, "rhid", e.host_id.data(), 32);
        velk_cbor_append_bytes(&w, "pubkey", e.pubkey.data(), 32);
        // Two devices of one identity announce the same name: their check
        // codes tell them apart, as the join shows them.
        char code[kVelkFingerprintSize];
        velk_fingerprint(e.pubkey.data(), code);
        velk_cbor_append_string(&w, "fingerprint", code);
        velk_cbor_open_array(&w, "transports");
        velk_cbor_append_text_item(&w, transport);
        velk_cbor_close_array(&w);
        // These two keys are written only when set, so a reader must take a missing "claim" as
        // false and a missing "class" as not announced.
        if (e.claim) velk_cbor_append_bool(&w, "claim", 1);
        if (e.product) velk_cbor_append_string(&w, "class", e.product->c_str());
        velk_cbor_close_map(&w);
      } else if (e.kind == velk_nearby::kKindContactRequest) {
        // An entry made from a request carries rsid but no transports here, unlike a local one, so
        // readers must go by "type" before they look for an address.
        velk_cbor_open_map_item(&w);
        velk_cbor_append_string(&w, "type", "contactReq");
        velk_cbor_append_string(&w, "name", e.name);
        velk_cbor_append_bytes(&w, "ruid", e.uid.data(), 32);
        velk_cbor_append_bytes(&w, "rhid", e.host_id.data(), 32);
        velk_cbor_append_bytes(&w, "rsid", e.rsid.data(), 32);
        velk_cbor_append_bytes(&w, "pubkey", e.pubkey.data(), 32);
        velk_cbor_close_map(&w);
      }
    }
  }
  size_t n = velk_cbor_writer_finish(&w);
  // A length of 0 stands for a failed write, since even an empty array takes up at least one byte
  // in CBOR. Nothing of the buffer is sent then.
  if (n == 0) {
    velk_rpc_server_error(req, 303, "Failed writing response.");
    return;
  }
  velk_rpc_server_send_ack(req, buffer.data(), n);
}

void nearby_clear(velk_rpc_server_req* req, const uint8_t*, size_t) {
  if (velk_lan_discovery* discovery = discovery_of(req)) discovery->clear();
  ack_bool(req, true);
}

void nearby_announce(velk_rpc_server_req* req, const uint8_t*, size_t) {
  if (velk_lan_discovery* discovery = discovery_of(req)) discovery->announce_all();
  ack_bool(req, true);
}

void nearby_contact_request(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  uint8_t luid[32], ruid[32], rhid[32];
  // The || chain stops at the first bad argument, so one error at most is sent.
  if (!id_arg(req, args, length, 0, luid) || !id_arg(req, args, length, 1, ruid) ||
      !id_arg(req, args, length, 2, rhid)) {
    return;
  }
  velk_lan_discovery* discovery = discovery_of(req);
  // The entry points into the discovery's own table, and the address chosen below belongs to it.
  // Both are used until the dial at the end, so nothing in between may clear or change the table.
  const velk_nearby_entry* entry = discovery ? discovery->find_host(ruid, rhid) : nullptr;
  if (entry == nullptr) {
    velk_rpc_server_error(req, 304, "Nearby entry not found.");
    return;
  }
  const velk_nearby_address* at = velk_nearby_address_to_ask(*entry);
  if (at == nullptr) {
    velk_rpc_server_error(req, 304, "Nearby entry has no address to ask.");
    return;
  }
  std::vector<uint8_t> meta;
  velk_cbor_reader r;
  velk_cbor_value v;
  // The meta is optional: when the fourth argument is missing or is not a byte string, the request
  // goes on without one. A byte string that can't be read or is too long ends it with error 340;
  // 512 bytes pass, 513 don't.
  if (velk_cbor_array_item(&r, args, length, 3, &v) == 0 && velk_cbor_type(&v) == VELK_CBOR_TYPE_BYTES) {
    size_t size = 0;
    if (velk_cbor_bytes_length(&v, &size) != 0) {
      velk_rpc_server_error(req, 340, "Failed reading contact request meta.");
      return;
    }
    if (size > kMaxMeta) {
      velk_rpc_server_error(req, 340, "Argument 4 too big");
      return;
    }
    meta.resize(size);
    if (velk_cbor_copy_bytes(&v, meta.data(), size, &size) != 0) {
      velk_rpc_server_error(req, 340, "Failed reading contact request meta.");
      return;
    }
  }
  auto* pool = dynamic_cast<velk_tcp_pool*>(core_of(req)->services.pool.get());
  // The connection is taken only after the arguments and the entry have been checked, so the
  // returns above have nothing to give back. From here on a failure must close it, as the one
  // below does.
  velk_connection* conn = pool ? pool->init_connection(luid, ruid) : nullptr;
  if (conn == nullptr) {
    velk_rpc_server_error(req, 304, "No vacant connection available.");
    return;
  }
  // Kept like a request made from a code, the announcement standing for
  // the code: while it is out another key claiming the uid is refused, it
  // is sent again until answered, and only the announced key's answer ends it.
  std::vector<uint8_t> invitation = invitation_of(*entry, *at);
  if (velk_request_add_outgoing(velk_core_requests(core_of(req)), luid, invitation.data(), invitation.size(),
                                meta.empty() ? nullptr : meta.data(), meta.size()) == nullptr) {
    pool->close(conn);
    velk_rpc_server_error(req, 340, "Could not store request intent.");
    return;
  }
  // The flag sets this link apart from ordinary ones: the duplicate rule does not count an
  // existing link that has it, and settle_dials does not take it as proof of an address.
  conn->contact_request = true;
  // The meta is moved only now because the store call above still reads it.
  conn->request_meta = std::move(meta);
  // The announcement's key is all this request was made from.
  conn->answer_signers = velk_cert_signer_keys(invitation.data(), invitation.size());
  std::memcpy(conn->rhid.data(), rhid, 32);
  uint32_t ip = 0;
  // The four bytes are copied as they stand, which keeps them in network byte order.
  std::memcpy(&ip, at->ip.data(), 4);
  pool->open_direct(conn, ip, at->port);
  // True means that the request is stored and the dial was started. The dial's outcome is not
  // waited for.
  ack_bool(req, true);
}

}  // namespace velk_nearby_ops
