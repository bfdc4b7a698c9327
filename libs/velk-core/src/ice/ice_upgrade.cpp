// Upgrade sessions: ICE path, uTP stream, then the swap of a relay connection.
#include "velk/core/ice/ice_upgrade.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "../identity/cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/core.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/platform.h"
#include "velk/core/rpc_server.h"
#include "velk/core/timers.h"
#include "velk/core/utp/utp_pool.h"
#include "velk/core/utp/utp_transport.h"

namespace {

// A swap hello is these 3 bytes at offsets 0 to 2, then 8 bytes of swap token at offsets 3 to 10.
// on_utp_connect() writes it and on_utp_read() checks it, so both must change together.
constexpr uint8_t kHelloMagic[3] = {'V', '.', 0x14};
constexpr size_t kInitialBuffer = 4096;
// Longer SDP texts are cut to these lengths, not refused.
constexpr size_t kOfferMax = 2047;
constexpr size_t kAnswerMax = 4095;

// The context handed to agents and sockets is a session slot. Slots sit in the service's own
// array, so the pointer stays valid while the service lives, though the slot may by then hold
// another session.
velk_ice_upgrade_service* owner_of(void* ctx) { return static_cast<velk_upgrade_session*>(ctx)->owner; }
velk_upgrade_session* session_of(void* ctx) { return static_cast<velk_upgrade_session*>(ctx); }

// ---- agent callbacks ----
void on_ice_state(velk_ice_agent*, int32_t state, void* ctx) { owner_of(ctx)->on_ice_state(session_of(ctx), state); }
void on_candidate(velk_ice_agent*, std::string_view, void*) {}  // candidates are not trickled
void on_gathering_done(velk_ice_agent* agent, void* ctx) {
  owner_of(ctx)->on_gathering_done(session_of(ctx), agent);
}
void on_ice_recv(velk_ice_agent*, const uint8_t* d, size_t n, void* ctx) {
  owner_of(ctx)->on_ice_recv(session_of(ctx), d, n);
}

// ---- socket callbacks ----
void on_utp_connect(velk_utp_socket*, void* ctx) { owner_of(ctx)->on_utp_connect(session_of(ctx)); }
void on_utp_read(velk_utp_socket*, const uint8_t* d, size_t n, void* ctx) {
  owner_of(ctx)->on_utp_read(session_of(ctx), d, n);
}
void on_utp_writable(velk_utp_socket*, void* ctx) { owner_of(ctx)->on_utp_writable(session_of(ctx)); }
void on_utp_error(velk_utp_socket*, int code, void* ctx) { owner_of(ctx)->on_utp_end(session_of(ctx), true, code); }
void on_utp_close(velk_utp_socket*, void* ctx) { owner_of(ctx)->on_utp_end(session_of(ctx), false, 0); }

// The offer's reply finds its session again by the offer's number: the
// session may be gone or replaced by then, and a reply that never comes
// leaves nothing behind.
void offer_reply(velk_rpc_client_req* req, velk_connection* conn, const uint8_t* frame, size_t length) {
  // The context is the offer's number stored in the pointer value itself. It must not be
  // dereferenced, and there is nothing to free.
  auto offer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(req->cb_context));
  if (velk_ice_upgrade_service* upgrade = velk_ice_upgrade_of(conn->core)) {
    upgrade->on_offer_reply(offer, req->err != 0, frame, length);
  }
}

// Runs when a request goes away before it was answered. The comparison makes sure the session
// still holds this very request before it is failed.
void offer_request_gone(velk_rpc_server_req* req) {
  auto* s = static_cast<velk_upgrade_session*>(req->user);
  if (s != nullptr && s->open_request == req) s->owner->on_offer_request_gone(s);
}

void retry_timer(velk_core* core, void* context) {
  if (velk_ice_upgrade_service* upgrade = velk_ice_upgrade_of(core)) {
    upgrade->fire_retry(static_cast<velk_upgrade_retry*>(context));
  }
}

// The table follows the numeric order of the swap stages, so a new stage needs its name at the
// same index.
const char* swap_stage_name(uint32_t stage) {
  static const char* const names[] = {"none", "sent_upgrade", "sent_last", "complete"};
  return stage < 4 ? names[stage] : "unknown";
}

}  // namespace

void velk_core_op_ice_offer(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_core* core = static_cast<velk_core*>(req->server->context);
  velk_ice_upgrade_service* upgrade = velk_ice_upgrade_of(core);
  if (upgrade == nullptr || !upgrade->present()) {
    velk_rpc_server_error(req, 500, "ICE not available");
    return;
  }
  upgrade->op_ice_offer(req, args, length);
}

// Indexed by the numeric session state, so the order here must match it. The state is signed,
// hence the check at both ends.
const char* velk_ice_upgrade_state_name(int32_t state) {
  static const char* const names[] = {"IDLE",  "GATHERING", "POLLING_ANSWER", "CONNECTING",
                                      "CONNECTED", "READY", "FAILED", "CLOSED"};
  return state >= 0 && state < 8 ? names[state] : "UNKNOWN";
}

// Each slot learns its index and owner here. take_slot() and free_session() wipe whole slots and
// must put both back, because the callbacks reach the service through owner.
velk_ice_upgrade_service::velk_ice_upgrade_service(velk_core* core) : core_(core) {
  for (int i = 0; i < kVelkUpgradeSessions; ++i) {
    sessions_[static_cast<size_t>(i)].slot = i;
    sessions_[static_cast<size_t>(i)].owner = this;
  }
}

// An offer still waiting for its answer belongs to the core-to-core server,
// which may be torn down after this service: it must not call back into a
// session that no longer exists.
velk_ice_upgrade_service::~velk_ice_upgrade_service() {
  for (velk_upgrade_session& s : sessions_) {
    if (s.open_request == nullptr) continue;
    // Without its release hook and user pointer the request can still end normally, but no longer
    // reaches this service.
    s.open_request->release = nullptr;
    s.open_request->user = nullptr;
  }
}

int velk_ice_upgrade_service::init() {
  // start_initiator() refuses to run until this is set.
  initialised_ = true;
  return 0;
}

// The pool is asked about the pointer before any field is read, because sessions and retry records
// may hold a connection that has since gone.
bool velk_ice_upgrade_service::live_connection(const velk_connection* conn) const {
  velk_tcp_pool* pool = velk_core_tcp_pool(core_);
  return conn != nullptr && pool != nullptr && pool->is_valid(conn) && conn->context_state == VELK_CTX_CONNECTED;
}

// Accepts an incoming offer earlier than live_connection() would: the context may still be in the
// making, provided the protocol already runs.
bool velk_ice_upgrade_service::running_link(const velk_connection* conn) const {
  velk_tcp_pool* pool = velk_core_tcp_pool(core_);
  return conn != nullptr && pool != nullptr && pool->is_valid(conn) &&
         (conn->context_state == VELK_CTX_IN_MAKING || conn->context_state == VELK_CTX_CONNECTED) &&
         conn->protocol_state == VELK_PS_VELK_RUNNING;
}

// Gives the two ends opposite roles without a message. If the local id starts with 05 and the
// remote one with 03, memcmp is positive and this side is the larger; the peer compares them the
// other way round and is the smaller. The larger side opens the uTP stream and sends the hello,
// and its offer wins when both offer at once. Equal ids fall back to the host ids.
bool velk_ice_upgrade_service::larger_side(const velk_upgrade_session* s) const {
  int order = memcmp(s->luid.data(), s->ruid.data(), 32);
  if (order != 0) return order > 0;
  if (s->relay == nullptr) return false;  // two hosts of one identity, no host id to compare
  return memcmp(core_->host_id, s->relay->rhid.data(), 32) > 0;
}

// More than a lookup: a session whose upgraded connection is no longer connected is freed on the
// way. Failed and closed sessions are passed over, so a new attempt can start before periodic()
// has cleared them. Pointers to sessions of this pair may be stale after the call.
velk_upgrade_session* velk_ice_upgrade_service::find(const velk_id32& luid, const velk_id32& ruid) {
  for (velk_upgrade_session& s : sessions_) {
    if (!s.in_use || s.luid != luid || s.ruid != ruid) continue;
    if (s.state == VELK_UPGRADE_FAILED || s.state == VELK_UPGRADE_CLOSED) continue;
    if (s.upgraded != nullptr && s.upgraded->context_state != VELK_CTX_CONNECTED) {
      free_session(&s);  // stale: its connection is gone
      continue;
    }
    return &s;
  }
  return nullptr;
}

bool velk_ice_upgrade_service::has_live_session(const velk_id32& luid, const velk_id32& ruid) const {
  // The cast is needed because find() may free a stale session, so even this const query can
  // change the table.
  return const_cast<velk_ice_upgrade_service*>(this)->find(luid, ruid) != nullptr;
}

// Returns null when all slots are taken. The slot is reset in full, so no flag, buffer or hello
// count of an earlier session leaks into the new one.
velk_upgrade_session* velk_ice_upgrade_service::take_slot() {
  for (velk_upgrade_session& s : sessions_) {
    if (s.in_use) continue;
    int32_t index = s.slot;
    s = velk_upgrade_session{};
    s.slot = index;
    s.owner = this;
    s.in_use = true;
    // periodic() measures the gathering timeout and the session lifetime from here.
    s.start = velk_core_time(core_);
    return &s;
  }
  return nullptr;
}

// Ends a session in dependency order: the waiting peer gets its error, then the sockets are
// closed, then the agent they run over is destroyed, and last the slot is wiped. The connections
// the session pointed to are not closed here.
void velk_ice_upgrade_service::free_session(velk_upgrade_session* s) {
  velk_ice_agents* ice = velk_ice_agents_of(core_);
  velk_utp_pool* utp = velk_utp_pool_of(core_);
  refuse_open_offer(s);
  if (utp != nullptr) {
    if (s->agent != nullptr) {
      utp->close_for_agent(s->agent);
    } else if (s->utp != nullptr) {
      utp->close_socket(s->utp);
    }
  }
  if (ice != nullptr && s->agent != nullptr) ice->destroy_agent(s->agent);
  // The reset wipes the index too, so it is saved first.
  int32_t index = s->slot;
  *s = velk_upgrade_session{};
  s->slot = index;
  s->owner = this;
  s->state = VELK_UPGRADE_CLOSED;
}

void velk_ice_upgrade_service::refuse_open_offer(velk_upgrade_session* s) {
  velk_rpc_server_req* req = s->open_request;
  if (req == nullptr) return;
  // The link is cut in both directions before the error is sent, so ending the request cannot call
  // offer_request_gone() for this session.
  s->open_request = nullptr;
  req->release = nullptr;
  req->user = nullptr;
  velk_rpc_server_error(req, 500, "Failed to start ICE");
}

// Frees the session and queues at most one further attempt. A first attempt has retry_count 0 and
// a relay not yet in retried_; anything else ends here. With a null relay a record is still
// queued, but retry() drops it when the timer fires.
void velk_ice_upgrade_service::fail(velk_upgrade_session* s) {
  if (s->retry_count == 0 && !retry_spent(s->relay)) {
    if (s->relay != nullptr) retried_.push_back(s->relay);
    retries_.push_back({s->luid, s->ruid, s->relay, s->retry_count});
    // The timer keeps the address of the list element, so the record must stay in place until
    // fire_retry() removes it. A container that moves its elements would break this.
    velk_timer_add_oneshot(core_, retry_timer, &retries_.back(), kVelkUpgradeRetryDelay);
  }
  free_session(s);
}

// The relay connection is remembered by address. connection_closed() erases it, so a later
// connection at the same address gets its own retry.
bool velk_ice_upgrade_service::retry_spent(const velk_connection* relay) const {
  return relay != nullptr && std::find(retried_.begin(), retried_.end(), relay) != retried_.end();
}

void velk_ice_upgrade_service::start(velk_connection* conn) { (void)start_initiator(conn, 0); }

// Returns 0 when gathering has begun or a live session for this pair already exists, and -1 when
// ICE is absent, no slot is free or the agent fails. The offer itself is sent later, from
// on_gathering_done().
int velk_ice_upgrade_service::start_initiator(velk_connection* conn, uint32_t retry_count) {
  velk_ice_agents* ice = velk_ice_agents_of(core_);
  if (!initialised_ || ice == nullptr || !ice->present()) return -1;
  if (find(conn->luid, conn->ruid) != nullptr) return 0;
  velk_upgrade_session* s = take_slot();
  if (s == nullptr) return -1;
  s->luid = conn->luid;
  s->ruid = conn->ruid;
  s->relay = conn;
  s->initiator = true;
  // A relay that has used its retry counts as at least 1: a call with 0 becomes 1, and fail() then
  // queues nothing more. For a fresh relay 0 stays 0.
  s->retry_count = retry_spent(conn) ? std::max(retry_count, 1u) : retry_count;
  s->agent = ice->create_agent(s->luid.data(), s->ruid.data(), true);
  if (s->agent == nullptr) {
    free_session(s);
    return -1;
  }
  ice->set_callbacks(s->agent, {::on_ice_state, on_candidate, ::on_gathering_done, ::on_ice_recv}, s);
  // Callbacks and state are in place before gather(), so a callback that arrives during the call
  // finds a complete session and its new state is not overwritten afterwards.
  s->state = VELK_UPGRADE_GATHERING;
  if (ice->gather(s->agent) != 0) {
    free_session(s);
    return -1;
  }
  return 0;
}

// The answering side. The request is not answered on success here: it stays open in the session
// until on_gathering_done() has a local description to send back.
void velk_ice_upgrade_service::op_ice_offer(velk_rpc_server_req* req, const uint8_t* args, size_t length) {
  velk_connection* conn = req->peer;
  if (!running_link(conn)) {
    velk_rpc_server_error(req, 500, "Failed to start ICE");
    return;
  }
  if (velk_upgrade_session* existing = find(conn->luid, conn->ruid)) {
    if (existing->state == VELK_UPGRADE_READY && existing->upgraded != nullptr) {
      velk_rpc_server_error(req, 409, "ICE already connected");
      return;
    }
    // With equal ids larger_side() needs the relay's host id, so a session that lost its relay
    // borrows this one before the comparison.
    if (existing->relay == nullptr) existing->relay = conn;
    // on_offer_reply() at the peer searches the refusal for "already in progress", so that wording
    // is part of the exchange and must not change on one side alone.
    if (larger_side(existing)) {
      // Both offered at once: the larger side keeps its own attempt.
      velk_rpc_server_error(req, 409, "ICE already in progress");
      return;
    }
    // The smaller side gives up its own attempt and answers the peer's. The reply to its dropped
    // offer then finds no session with that number.
    free_session(existing);
  }
  auto root = velk_walk::root(args, length);
  auto first = root ? velk_walk::first_element(*root) : std::nullopt;
  auto sdp = first ? velk_walk::text(*first) : std::nullopt;
  if (!sdp) {
    velk_rpc_server_error(req, 400, "Missing offer SDP");
    return;
  }
  std::string_view offer = sdp->substr(0, kOfferMax);
  velk_ice_agents* ice = velk_ice_agents_of(core_);
  velk_upgrade_session* s = take_slot();
  if (ice == nullptr || s == nullptr) {
    velk_rpc_server_error(req, 500, "Failed to start ICE");
    return;
  }
  s->luid = conn->luid;
  s->ruid = conn->ruid;
  s->relay = conn;
  // Marks the session as a second attempt if this relay has already had its retry, so that fail()
  // does not queue another.
  s->retry_count = retry_spent(conn) ? 1 : 0;
  s->agent = ice->create_agent(s->luid.data(), s->ruid.data(), false);
  if (s->agent == nullptr || ice->set_remote_sdp(s->agent, offer) != 0) {
    // The request is not yet tied to the session, so free_session() cannot answer it and the error
    // is sent by hand. After the lines below, free_session() does both.
    free_session(s);
    velk_rpc_server_error(req, 500, "Failed to start ICE");
    return;
  }
  ice->set_callbacks(s->agent, {::on_ice_state, on_candidate, ::on_gathering_done, ::on_ice_recv}, s);
  // From here the session and the request point at each other. Whichever ends first must clear the
  // other's pointer: refuse_open_offer() from this side, offer_request_gone() from the other.
  s->open_request = req;
  req->user = s;
  req->release = offer_request_gone;
  s->state = VELK_UPGRADE_GATHERING;
  if (ice->gather(s->agent) != 0) free_session(s);  // answers the request with the failure
}

// The local description is complete, so it can go out in one piece. The initiator sends it as an
// offer and waits for the reply; the answering side sends it as the reply to the request it kept
// open.
void velk_ice_upgrade_service::on_gathering_done(velk_upgrade_session* s, velk_ice_agent* agent) {
  // The agent check drops a late callback from an agent this slot no longer holds.
  if (s->state == VELK_UPGRADE_FAILED || s->state == VELK_UPGRADE_CLOSED || s->agent != agent) return;
  char sdp[kVelkIceDescriptionMax + 1];
  if (velk_ice_agents_of(core_)->get_local_sdp(agent, sdp, sizeof sdp) != 0) {
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  if (s->initiator) {
    if (!live_connection(s->relay)) {
      s->state = VELK_UPGRADE_FAILED;
      return;
    }
    // The 16 spare bytes take the CBOR framing around the text. A finish result of 0 is treated as
    // failure below.
    std::vector<uint8_t> args(strlen(sdp) + 16);
    velk_cbor_writer w;
    velk_cbor_writer_init_bare(&w, args.data(), args.size());
    velk_cbor_root_array(&w);
    velk_cbor_append_text_item(&w, sdp);
    size_t n = velk_cbor_writer_finish(&w);
    // The number is raised before use, and on_offer_reply() turns away number 0. The session is
    // found by this number and not by its address, since the slot may be reused before the reply
    // comes.
    s->offer_id = ++next_offer_id_;
    void* offer = reinterpret_cast<void*>(static_cast<uintptr_t>(s->offer_id));
    if (n == 0 || rpc_client_request(&s->relay->rpc, "iceOffer", args.data(), n, offer_reply, offer) == nullptr) {
      s->state = VELK_UPGRADE_FAILED;
      return;
    }
    s->state = VELK_UPGRADE_POLLING_ANSWER;
    return;
  }
  // The request ended while candidates were being gathered, so there is no one left to answer.
  if (s->open_request == nullptr) {
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  velk_rpc_server_req* req = s->open_request;
  // Detached before the ack, so that the release of the answered request does not mark the session
  // as failed.
  s->open_request = nullptr;
  req->release = nullptr;
  req->user = nullptr;
  std::vector<uint8_t> answer(strlen(sdp) + 16);
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, answer.data(), answer.size());
  velk_cbor_root_string(&w, sdp);
  size_t n = velk_cbor_writer_finish(&w);
  velk_rpc_server_send_ack(req, answer.data(), n);
  // No further message is needed on this side: the peer's description was already set in
  // op_ice_offer().
  s->state = VELK_UPGRADE_CONNECTING;
}

// Takes the answer to an offer, or its refusal. The frame carries the description as text in
// "data", or in "data.msg" the reason for an error.
void velk_ice_upgrade_service::on_offer_reply(uint32_t offer, bool error, const uint8_t* frame, size_t length) {
  velk_upgrade_session* s = nullptr;
  for (velk_upgrade_session& candidate : sessions_) {
    if (candidate.in_use && candidate.offer_id == offer && offer != 0) s = &candidate;
  }
  if (s == nullptr || s->agent == nullptr || s->state == VELK_UPGRADE_FAILED || s->state == VELK_UPGRADE_CLOSED) return;
  auto root = velk_walk::root(frame, length);
  auto data = root ? velk_walk::get(*root, "data") : std::nullopt;
  if (error) {
    // A smaller side refused with "ICE already in progress" stays in POLLING_ANSWER. The peer's
    // own offer then replaces the session in op_ice_offer(), or periodic() ends it when its
    // lifetime is over. Other errors fail the session at once.
    auto msg = data ? velk_walk::get(*data, "msg") : std::nullopt;
    auto text = msg ? velk_walk::text(*msg) : std::nullopt;
    // Simultaneous offers: the smaller side answers the larger side's offer
    // instead and ignores the refusal of its own.
    if (text && text->find("already in progress") != std::string_view::npos && !larger_side(s)) return;
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  // Accepted in this one state, so a repeated or late reply cannot set the remote description
  // twice.
  if (!s->initiator || s->state != VELK_UPGRADE_POLLING_ANSWER) return;
  auto answer = data ? velk_walk::text(*data) : std::nullopt;
  if (!answer || velk_ice_agents_of(core_)->set_remote_sdp(s->agent, answer->substr(0, kAnswerMax)) != 0) {
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  s->state = VELK_UPGRADE_CONNECTING;
}

// Just records the loss; periodic() later frees the failed session.
void velk_ice_upgrade_service::on_offer_request_gone(velk_upgrade_session* s) {
  s->open_request = nullptr;
  s->state = VELK_UPGRADE_FAILED;
}

void velk_ice_upgrade_service::install_socket(velk_upgrade_session* s, velk_utp_socket* socket) {
  s->utp = socket;
  velk_utp_socket_callbacks cb;
  cb.on_connect = ::on_utp_connect;
  cb.on_read = ::on_utp_read;
  cb.on_writable = ::on_utp_writable;
  cb.on_error = ::on_utp_error;
  cb.on_close = ::on_utp_close;
  velk_utp_pool_of(core_)->set_callbacks(socket, cb, s);
}

// Once the path stands, the larger side opens the uTP stream and the smaller waits for its first
// packet. Setting up the stream leads on to the swap through on_utp_connect().
void velk_ice_upgrade_service::on_ice_state(velk_upgrade_session* s, int32_t state) {
  if (state == VELK_ICE_FAILED) {
    s->state = VELK_UPGRADE_FAILED;
    close_link_on_lost_path(s);
    return;
  }
  if (state != VELK_ICE_CONNECTED && state != VELK_ICE_COMPLETED) return;
  // A ready session must not fall back to CONNECTED when the agent reports another good state.
  if (s->state == VELK_UPGRADE_READY || s->state == VELK_UPGRADE_FAILED || s->state == VELK_UPGRADE_CLOSED) return;
  s->state = VELK_UPGRADE_CONNECTED;
  // CONNECTED and COMPLETED can both arrive for one path. The second must not open another socket.
  if (s->utp != nullptr || s->awaiting_accept) return;
  if (larger_side(s)) {
    velk_utp_socket* socket = velk_utp_pool_of(core_)->connect_over_ice(s->agent);
    if (socket == nullptr) {
      s->state = VELK_UPGRADE_FAILED;
      return;
    }
    install_socket(s, socket);
  } else {
    s->awaiting_accept = true;
  }
}

// Decides whether a failed path takes the connection with it. While ICE or uTP is still being set
// up, the relay carries everything and the link is kept.
void velk_ice_upgrade_service::close_link_on_lost_path(velk_upgrade_session* s) {
  velk_connection* conn = s->upgraded != nullptr ? s->upgraded : s->swapping;
  // Once the hello is out or either direction has moved, the link depends on uTP and cannot simply
  // go on over the relay.
  const bool on_path = s->upgraded != nullptr || s->outgoing_swapped || s->swap_stage == VELK_SWAP_SENT_UPGRADE ||
                       s->swap_stage == VELK_SWAP_SENT_LAST;
  if (conn == nullptr || !on_path || !live_connection(conn)) return;
  velk_log("ICE UPGRADE: path lost under the link (luid=%02x%02x ruid=%02x%02x), closing it", s->luid[0], s->luid[1],
           s->ruid[0], s->ruid[1]);
  // Cleared before close(), so that connection_closed() does not find this session still holding
  // the link and set pending_close on it.
  s->upgraded = nullptr;
  s->swapping = nullptr;
  velk_core_tcp_pool(core_)->close(conn);
}

void velk_ice_upgrade_service::on_ice_recv(velk_upgrade_session* s, const uint8_t* data, size_t length) {
  velk_utp_pool* utp = velk_utp_pool_of(core_);
  if (s->utp != nullptr) {
    utp->process_udp(s->utp, data, length);
    return;
  }
  // Without a socket, packets are dropped unless this side is waiting to accept. The first one
  // accept_over_ice() takes creates the socket; a null result keeps the session waiting.
  if (!s->awaiting_accept) return;
  velk_utp_socket* socket = utp->accept_over_ice(s->agent, data, length);
  if (socket == nullptr) return;
  s->awaiting_accept = false;
  install_socket(s, socket);
  // The accepting side runs the connect step itself. As the smaller side it merely resets the
  // hello count and waits.
  on_utp_connect(s);
}

// The swap begins here. The larger side names the relay connection to be moved by sending its
// token; the smaller side sends nothing and reads the hello in on_utp_read().
void velk_ice_upgrade_service::on_utp_connect(velk_upgrade_session* s) {
  if (!live_connection(s->relay)) {
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  s->token = velk_swap_token(s->relay);
  if (!larger_side(s)) {
    s->swap_stage = VELK_SWAP_NONE;
    s->hello_count = 0;
    return;
  }
  s->swapping = s->relay;
  // Starts the swap timeout that periodic() checks.
  s->swap_start = velk_core_time(core_);
  uint8_t hello[kVelkSwapHelloSize];
  memcpy(hello, kHelloMagic, 3);
  memcpy(hello + 3, s->token.data(), 8);
  // The hello must go out whole. A short write fails the session, as nothing resumes a partial
  // hello.
  if (velk_utp_pool_of(core_)->write(s->utp, hello, sizeof hello) == static_cast<long>(sizeof hello)) {
    s->swap_stage = VELK_SWAP_SENT_UPGRADE;
  } else {
    s->state = VELK_UPGRADE_FAILED;
  }
}

// Appends at the end while drain_buffer() takes from the front, so the stream keeps its order.
void velk_ice_upgrade_service::buffer_bytes(velk_upgrade_session* s, const uint8_t* data, size_t length) {
  if (s->buffer.capacity() < kInitialBuffer) s->buffer.reserve(kInitialBuffer);
  try {
    s->buffer.insert(s->buffer.end(), data, data + length);
  } catch (const std::bad_alloc&) {
    velk_log("ICE UPGRADE: out of memory buffering pre-swap uTP data");
    s->state = VELK_UPGRADE_FAILED;
  }
}

// Incoming uTP bytes pass through three phases: collected as the hello, held back while the swap
// runs, and fed to the connection once the incoming direction has moved. Held bytes must not
// overtake what still arrives through the relay.
void velk_ice_upgrade_service::on_utp_read(velk_upgrade_session* s, const uint8_t* data, size_t length) {
  velk_tcp_pool* pool = velk_core_tcp_pool(core_);
  if (s->incoming_swapped && s->upgraded != nullptr) {
    velk_connection* conn = s->upgraded;
    // Direct feeding needs an empty buffer. With 100 bytes held and 50 new ones, feeding the 50
    // would put them ahead of the 100. A chunk is not split either: 1400 bytes with room for 1000
    // are buffered whole.
    if (s->buffer.empty() && pool->rx_free(conn) >= length) {
      pool->feed_rx(conn, data, static_cast<int>(length));
    } else {
      buffer_bytes(s, data, length);
    }
    if (conn->context_state == VELK_CTX_FREE) return;
    velk_core_process_data(conn);
    // Processing may have closed the connection, and connection_closed() clears upgraded then, so
    // it is compared again before the flush.
    if (s->upgraded == conn && conn->output_blocked && !conn->pending.empty()) pool->flush_pending(conn);
    return;
  }
  // The hello is done, or was sent by this side, so these are stream bytes that have to wait for
  // incoming_swap().
  if (s->swap_stage != VELK_SWAP_NONE) {
    buffer_bytes(s, data, length);
    return;
  }
  size_t used = 0;
  // The hello may come in pieces. After a chunk of 4 bytes hello_count is 4 and the next chunk
  // goes on at hello[4]; bytes past the hello are left for the buffer.
  while (used < length && s->hello_count < static_cast<int32_t>(kVelkSwapHelloSize)) {
    s->hello[static_cast<size_t>(s->hello_count++)] = data[used++];
  }
  if (s->hello_count < static_cast<int32_t>(kVelkSwapHelloSize)) return;
  if (memcmp(s->hello.data(), kHelloMagic, 3) != 0) {
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  velk_connection* found = nullptr;
  // The connection is looked up afresh, not taken from s->relay. Several relay connections may
  // share both ids, and the token tells which one the peer means.
  for (int i = 0; pool != nullptr && i < pool->size() && found == nullptr; ++i) {
    velk_connection* c = pool->slot(i);
    if (c->context_state == VELK_CTX_CONNECTED && c->via_relay && c->luid == s->luid && c->ruid == s->ruid &&
        memcmp(velk_swap_token(c).data(), s->hello.data() + 3, 8) == 0) {
      found = c;
    }
  }
  if (found == nullptr) {
    velk_log("ICE UPGRADE: swap hello names no relay connection");
    s->state = VELK_UPGRADE_FAILED;
    return;
  }
  s->swapping = found;
  s->swap_start = velk_core_time(core_);
  s->swap_stage = VELK_SWAP_SENT_LAST;
  // The stage already says SENT_LAST, but these flags show what is still owed: the last frame on
  // the relay, then the change of sender. advance_swap() does both when the relay's queue allows
  // it.
  s->last_due = true;
  s->outgoing_due = true;
  // Bytes that followed the hello in the same chunk belong to the stream and are kept.
  if (used < length) buffer_bytes(s, data + used, length - used);
  advance_swap(s);
}

// Does the owed steps as far as the relay's output allows and can be called again; periodic() does
// so while a flag is set. False means that sending the last frame failed. True also covers still
// waiting and a connection that is gone.
bool velk_ice_upgrade_service::advance_swap(velk_upgrade_session* s) {
  velk_connection* conn = s->swapping;
  if (!live_connection(conn)) {
    if (s->last_due || s->outgoing_due) s->swap_stage = VELK_SWAP_NONE;
    return true;
  }
  bool relay_clear = conn->pending.empty() && conn->corked.empty() && !conn->output_blocked;
  if (s->last_due) {
    // Queued output must leave before the last frame, or that frame would not be the last on the
    // relay.
    if (!relay_clear) return true;
    if (velk_connection_send_last_frame(conn) != 0) {
      s->state = VELK_UPGRADE_FAILED;
      return false;
    }
    s->last_due = false;
    // The last frame may itself be queued. Changing the sender now would lose it, because
    // outgoing_swap() clears pending, so the swap waits for another call.
    relay_clear = conn->pending.empty() && conn->corked.empty() && !conn->output_blocked;
  }
  if (s->outgoing_due && relay_clear) {
    s->outgoing_due = false;
    outgoing_swap(s);
  }
  return true;
}

void velk_ice_upgrade_service::outgoing_swap(velk_upgrade_session* s) {
  if (s->outgoing_swapped) return;
  velk_connection* conn = s->swapping;
  if (!live_connection(conn)) {
    s->swap_stage = VELK_SWAP_NONE;
    return;
  }
  velk_log("ICE UPGRADE: outgoing-swap relay→uTP (luid=%02x%02x ruid=%02x%02x)", s->luid[0], s->luid[1], s->ruid[0],
           s->ruid[1]);
  // From here the connection no longer counts as a relay link, neither in the hello lookup nor in
  // retry().
  conn->via_relay = false;
  conn->output_blocked = false;
  conn->upgraded_utp = s->utp;
  conn->send = velk_write_to_utp;
  // advance_swap() calls this with an empty queue, so no unsent relay bytes are dropped.
  conn->pending.clear();
  conn->pending_written = 0;
  s->outgoing_swapped = true;
  // The directions move separately. The one that finishes second makes the session READY;
  // finish_incoming() holds the same step for the other order.
  if (s->incoming_swapped) {
    s->state = VELK_UPGRADE_READY;
    s->swap_stage = VELK_SWAP_COMPLETE;
    s->swapping = nullptr;
  }
}

// Moves the receiving direction. Afterwards uTP bytes go into the connection's receive buffer, so
// bytes from the relay must not follow. Calls for a connection that is not in a swap, or whose
// incoming side has already moved, do nothing.
void velk_ice_upgrade_service::incoming_swap(velk_connection* conn) {
  velk_upgrade_session* s = nullptr;
  for (velk_upgrade_session& candidate : sessions_) {
    if (candidate.in_use && candidate.swapping == conn) s = &candidate;
  }
  if (s == nullptr) return;
  if (s->swap_stage == VELK_SWAP_SENT_UPGRADE) {
    if (s->incoming_swapped) return;
    // The side that sent the hello has not yet ended its own relay output, so that becomes due
    // now. The other side set these flags when it read the hello.
    s->last_due = true;
    s->outgoing_due = true;
    // A true result may mean that the relay queue is still busy. The incoming direction moves all
    // the same, and periodic() completes the outgoing one later.
    if (!advance_swap(s)) return;
    if (!live_connection(conn)) {
      s->swap_stage = VELK_SWAP_NONE;
      return;
    }
  } else if (s->swap_stage == VELK_SWAP_SENT_LAST) {
    if (s->incoming_swapped) return;
    if (!live_connection(conn)) {
      s->swap_stage = VELK_SWAP_NONE;
      return;
    }
  } else {
    return;
  }
  finish_incoming(s, conn);
}

void velk_ice_upgrade_service::finish_incoming(velk_upgrade_session* s, velk_connection* conn) {
  velk_log("ICE UPGRADE: incoming-swap relay→uTP (luid=%02x%02x ruid=%02x%02x)", s->luid[0], s->luid[1], s->ruid[0],
           s->ruid[1]);
  conn->transport_kind = VELK_TRANSPORT_UTP;
  // With upgraded and incoming_swapped set, on_utp_read() stops holding bytes back. Those already
  // held stay until drain_buffer() moves them.
  s->upgraded = conn;
  s->incoming_swapped = true;
  if (s->outgoing_swapped) {
    s->state = VELK_UPGRADE_READY;
    s->swap_stage = VELK_SWAP_COMPLETE;
    s->swapping = nullptr;
  }
}

// Moves as many held bytes as the receive buffer has room for and returns the count: 5000 held
// with room for 2000 moves 2000 and keeps 3000. Zero means nothing held, no room or no swapped
// session.
size_t velk_ice_upgrade_service::drain_buffer(velk_connection* conn) {
  for (velk_upgrade_session& s : sessions_) {
    if (!s.in_use || s.upgraded != conn || !s.incoming_swapped) continue;
    if (s.buffer.empty()) return 0;
    velk_tcp_pool* pool = velk_core_tcp_pool(core_);
    size_t room = pool->rx_free(conn);
    size_t moved = room < s.buffer.size() ? room : s.buffer.size();
    if (moved == 0) return 0;
    pool->feed_rx(conn, s.buffer.data(), static_cast<int>(moved));
    s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<long>(moved));
    // Swapping with an empty vector releases the memory, which clear() would keep for the rest of
    // the session.
    if (s.buffer.empty()) std::vector<uint8_t>().swap(s.buffer);
    return moved;
  }
  return 0;
}

// Stays true while one direction has moved and the other is still owed, because the stage becomes
// COMPLETE when both are done.
bool velk_ice_upgrade_service::is_swapping(const velk_connection* conn) const {
  for (const velk_upgrade_session& s : sessions_) {
    if (s.in_use && s.swapping == conn &&
        (s.swap_stage == VELK_SWAP_SENT_UPGRADE || s.swap_stage == VELK_SWAP_SENT_LAST)) {
      return true;
    }
  }
  return false;
}

void velk_ice_upgrade_service::on_utp_writable(velk_upgrade_session* s) {
  velk_connection* conn = s->upgraded;
  // The socket must be the one the connection now sends through; otherwise its free space says
  // nothing about the blocked output.
  if (conn == nullptr || !conn->output_blocked || conn->upgraded_utp != s->utp) return;
  velk_tcp_pool* pool = velk_core_tcp_pool(core_);
  if (pool->flush_pending(conn) < 0) pool->close(conn);
}

// Error and orderly close end alike: the session lets go of socket and connection, and a live
// connection is closed with them.
void velk_ice_upgrade_service::on_utp_end(velk_upgrade_session* s, bool error, int code) {
  velk_connection* conn = s->upgraded;
  uint8_t l0 = conn ? conn->luid[0] : 0, l1 = conn ? conn->luid[1] : 0;
  uint8_t r0 = conn ? conn->ruid[0] : 0, r1 = conn ? conn->ruid[1] : 0;
  if (error) {
    const char* name = code == 0 ? "ECONNREFUSED" : code == 1 ? "ECONNRESET" : code == 2 ? "ETIMEDOUT" : "UNKNOWN";
    velk_log("ICE uTP: ERROR callback, error=%d (%s) luid=%02x%02x ruid=%02x%02x", code, name, l0, l1, r0, r1);
  } else {
    velk_log("ICE uTP: CLOSE callback luid=%02x%02x ruid=%02x%02x", l0, l1, r0, r1);
  }
  s->upgraded = nullptr;
  s->utp = nullptr;
  s->state = error ? VELK_UPGRADE_FAILED : VELK_UPGRADE_CLOSED;
  // periodic() frees the session later, not inside the socket's own callback. It handles this flag
  // before it looks at the state, so no retry is queued.
  s->pending_close = true;
  if (conn != nullptr && live_connection(conn)) {
    conn->context_state = VELK_CTX_CLOSING;
    // The socket has ended, so the connection must not keep a pointer to it while it is being
    // closed.
    conn->upgraded_utp = nullptr;
    velk_core_tcp_pool(core_)->close(conn);
  }
}

// Removes every pointer to a connection that is going away, since its slot may be reused. Sessions
// that still need the relay to exchange descriptions fail at once; later ones go on, and
// on_utp_connect() checks the relay again.
void velk_ice_upgrade_service::connection_closed(velk_connection* conn) {
  std::erase(retried_, conn);
  for (velk_upgrade_session& s : sessions_) {
    if (!s.in_use) continue;
    if (s.relay == conn) {
      s.relay = nullptr;
      if (s.state == VELK_UPGRADE_IDLE || s.state == VELK_UPGRADE_GATHERING ||
          s.state == VELK_UPGRADE_POLLING_ANSWER) {
        s.state = VELK_UPGRADE_FAILED;
      }
    }
    if (s.swapping == conn) s.swapping = nullptr;
    if (s.upgraded == conn) {
      s.upgraded = nullptr;
      s.pending_close = true;
    }
  }
}

// The peer is answered at once rather than left waiting out its session's
// lifetime: it fails and retries too. Only offers that came through the relay
// that lost its control connection: one unreachable relay, retried for ever,
// must not fail the upgrades of links through the others.
void velk_ice_upgrade_service::abort_answers(const velk_id32& luid, uint32_t relay_address, uint16_t relay_port) {
  for (velk_upgrade_session& s : sessions_) {
    if (!s.in_use || s.open_request == nullptr) continue;
    const velk_connection* through = s.open_request->peer;
    if (through == nullptr || !through->via_relay || through->luid != luid ||
        through->remote_address != relay_address || through->remote_port != relay_port) {
      continue;
    }
    refuse_open_offer(&s);
    // periodic() hands the failed session to fail(), which may queue a retry on this side as well.
    s.state = VELK_UPGRADE_FAILED;
  }
}

// Drops the pointer without closing the socket or changing the session's state.
void velk_ice_upgrade_service::forget_socket(const velk_utp_socket* socket) {
  for (velk_upgrade_session& s : sessions_) {
    if (s.in_use && s.utp == socket) s.utp = nullptr;
  }
}

// Handlers mostly just mark a session as failed or closed; this pass does the freeing and
// retrying. pending_close comes first because it skips the retry, and owed swap steps are tried
// before the timeouts are checked.
void velk_ice_upgrade_service::periodic() {
  uint32_t now = velk_core_time(core_);
  for (velk_upgrade_session& s : sessions_) {
    if (!s.in_use) continue;
    if (s.pending_close) {
      free_session(&s);
      continue;
    }
    // A false result has set FAILED, so the next pass picks the session up.
    if ((s.last_due || s.outgoing_due) && !advance_swap(&s)) continue;
    // READY sessions have no time limit; the others end here however far they got.
    if (s.state != VELK_UPGRADE_READY && now > s.start + kVelkUpgradeLifetime) {
      fail(&s);
      continue;
    }
    if ((s.swap_stage == VELK_SWAP_SENT_UPGRADE || s.swap_stage == VELK_SWAP_SENT_LAST) && s.swap_start != 0 &&
        now > s.swap_start + kVelkSwapTimeout) {
      s.swapping = nullptr;
      s.state = VELK_UPGRADE_FAILED;
      fail(&s);
      continue;
    }
    if ((s.state == VELK_UPGRADE_GATHERING && now > s.start + kVelkGatheringTimeout) ||
        s.state == VELK_UPGRADE_FAILED || s.state == VELK_UPGRADE_CLOSED) {
      fail(&s);
    }
  }
}

void velk_ice_upgrade_service::fire_retry(velk_upgrade_retry* record) {
  // Copied first, because the removal destroys the record. It is matched by address, so another
  // record with equal contents stays.
  velk_upgrade_retry r = *record;
  retries_.remove_if([record](const velk_upgrade_retry& x) { return &x == record; });
  retry(r.luid, r.ruid, r.relay, r.count);
}

void velk_ice_upgrade_service::retry(const velk_id32& luid, const velk_id32& ruid, velk_connection* relay,
                                     uint32_t count) {
  // The relay may have closed or its slot been reused during the delay, so validity, kind and both
  // ids are checked again.
  if (!live_connection(relay) || !relay->via_relay || relay->luid != luid || relay->ruid != ruid) return;
  if (find(luid, ruid) != nullptr) return;
  velk_tcp_pool* pool = velk_core_tcp_pool(core_);
  for (int i = 0; i < pool->size(); ++i) {
    const velk_connection* c = pool->slot(i);
    // A direct connection for this pair already exists, so an upgrade would gain nothing.
    if (c->context_state == VELK_CTX_CONNECTED && !c->via_relay && c->luid == luid && c->ruid == ruid) return;
  }
  velk_log("ICE UPGRADE: retrying (luid=%02x%02x ruid=%02x%02x)", luid[0], luid[1], ruid[0], ruid[1]);
  // A record with count 0 starts a session with count 1, which fail() does not retry.
  start_initiator(relay, count + 1);
}

// Copies the used slots into plain values. Pointers become yes or no flags, so a view holds
// nothing that dies with its session.
std::vector<velk_ice_session_view> velk_ice_upgrade_service::sessions() const {
  std::vector<velk_ice_session_view> out;
  for (const velk_upgrade_session& s : sessions_) {
    if (!s.in_use) continue;
    velk_ice_session_view v;
    v.slot = s.slot;
    v.state = velk_ice_upgrade_state_name(s.state);
    v.upgrade_state = swap_stage_name(s.swap_stage);
    v.luid = s.luid;
    v.ruid = s.ruid;
    v.initiator = s.initiator;
    v.outgoing_swapped = s.outgoing_swapped;
    v.incoming_swapped = s.incoming_swapped;
    v.has_utp_socket = s.utp != nullptr;
    v.has_relay_conn = s.relay != nullptr;
    v.awaiting_utp_accept = s.awaiting_accept;
    v.pending_close = s.pending_close;
    v.retry_count = s.retry_count;
    v.start = s.start;
    v.swap_start = s.swap_start;
    v.pending_utp_bytes = s.buffer.size();
    out.push_back(v);
  }
  return out;
}

std::unique_ptr<velk_ice_upgrade_service> velk_make_ice_upgrade(velk_core* core) {
  return std::make_unique<velk_ice_upgrade_service>(core);
}

velk_ice_upgrade_service* velk_ice_upgrade_of(velk_core* core) {
  // Null when there is no core, no upgrade service or one of another type. Callers must test for
  // it.
  return core == nullptr ? nullptr : dynamic_cast<velk_ice_upgrade_service*>(core->services.upgrade.get());
}
