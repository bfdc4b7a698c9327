// The request store's links through the pool: contact-request links are
// dialled for re-sends, and an owner's decision is pushed on the live link
// of the requester.
#include <cstring>
#include <vector>

#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_export.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/transport_address.h"
#include "velk/core/platform.h"

namespace {

// The reply has no use: push_result closes the link as soon as the request is handed over.
void ignore_reply(velk_rpc_client_req*, velk_connection*, const uint8_t*, size_t) {}

// Lets the request store reach the pool through the velk_request_links interface. Both pointers
// are borrowed; the pool itself owns this object through request_links_, so it must not be used
// once the pool is gone.
class pool_request_links final : public velk_request_links {
 public:
  pool_request_links(velk_core* core, velk_tcp_pool* pool) : core_(core), pool_(pool) {}

  // The search uses the signer keys of the request's certificate as well as the identity pair, the
  // same keys dial_contact_request leaves in answer_signers.
  bool in_flight(const velk_request& request) override {
    const std::vector<velk_id32> code = velk_cert_signer_keys(request.cert.data(), request.cert.size());
    return pool_->find_contact_request(request.luid, request.ruid, false, &code) != nullptr;
  }

  bool dial(const velk_request& request, const char* transport) override {
    return pool_->dial_contact_request(request, transport);
  }

  // On the answering side the link's luid is the identity asked and its
  // ruid the requester: the request's own pair, on the link its key asked
  // on (a link this core opened to the same identity is its own asking).
  bool push_result(const velk_request& request, bool accepted) override {
    velk_connection* conn = pool_->find_requester_link(request.luid, request.ruid, request.remote_public_key);
    // False means that no live link of this requester was found, so nothing was pushed.
    if (conn == nullptr) return false;
    velk_log("request db: pushing %s result on live connection", accepted ? "accepted" : "declined");
    // The arguments are an array of one item: the certificate when accepted, or a map with status
    // set to declined. The 16 bytes above the certificate size are for the CBOR around it.
    std::vector<uint8_t> args(kVelkCertSize + 16);
    velk_cbor_writer w;
    velk_cbor_writer_init_bare(&w, args.data(), args.size());
    velk_cbor_root_array(&w);
    if (accepted) {
      std::vector<uint8_t> cert(kVelkCertSize);
      // Goes in as the room in the buffer and is then used as the length of the certificate built.
      size_t cert_length = cert.size();
      if (velk_identity_build_cert(velk_core_identities(core_), request.luid, nullptr, 0, cert.data(), &cert_length) !=
          0) {
        velk_log("request db: could not build cert for result push");
        return true;
      }
      velk_cbor_append_raw_item(&w, cert.data(), cert_length);
    } else {
      velk_cbor_open_map_item(&w);
      velk_cbor_append_string(&w, "status", "declined");
      velk_cbor_close_map(&w);
    }
    size_t n = velk_cbor_writer_finish(&w);
    if (n == 0) return true;
    rpc_client_request(&conn->rpc, "contactRequestResult", args.data(), n, ignore_reply, nullptr);
    pool_->close(conn);
    return true;
  }

 private:
  velk_core* core_;
  velk_tcp_pool* pool_;
};

}  // namespace

// True means only that a connect was started; its outcome arrives later through the pool's
// transport events.
bool velk_tcp_pool::dial_contact_request(const velk_request& request, const char* transport) {
  velk_connection* conn = init_connection(request.luid, request.ruid);
  if (conn == nullptr) return false;
  // These fields are set before open_connection, because a connect that succeeds at once runs its
  // transport event inside that call.
  conn->contact_request = true;
  conn->request_meta = request.meta;
  conn->answer_signers = velk_cert_signer_keys(request.cert.data(), request.cert.size());
  uint8_t ip[4];
  uint16_t port = 0;
  // The slot is already taken by now, so an address that does not parse, or a port of 0, has to
  // give it back through close.
  if (velk_parse_address(transport, std::strlen(transport), ip, &port) != 0 || port == 0) {
    close(conn);
    return false;
  }
  uint32_t address;
  // The four bytes are copied unchanged, which keeps them in network order as open_connection puts
  // them in the socket address; the port stays in host order and is converted there.
  std::memcpy(&address, ip, 4);
  open_connection(conn, address, port);
  return true;
}

// The listener and the links object keep the raw pool pointer. It stays valid when the pool is
// moved into the core's services, since the move passes on ownership and leaves the object where
// it is.
void velk_core_connection_pool_init(velk_core* core) {
  auto pool = std::make_unique<velk_tcp_pool>(core);
  pool->start_timers();
  core->services.listener = std::make_unique<velk_tcp_listen_socket>(core, pool.get());
  pool->request_links_ = std::make_unique<pool_request_links>(core, pool.get());
  velk_identity_service_set_links(core, pool->request_links_.get());
  core->services.pool = std::move(pool);
  velk_core_c2c_init(core);
}
