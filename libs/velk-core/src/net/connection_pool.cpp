// Pool slots: taking, finding, releasing, and the once-a-second liveness sweep.
#include "velk/core/net/connection_pool.h"

#include <unistd.h>

#include <cstring>

#include "dh.h"

#include "velk/core/app/app_rpc.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/request_store.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/c2c.h"
#include "velk/core/net/messages.h"
#include "velk/core/platform.h"
#include "velk/core/utp/utp_pool.h"

namespace {

// `b` must point to at least 32 readable bytes, as the length is not passed along.
bool same(const std::array<uint8_t, 32>& a, const uint8_t* b) { return std::memcmp(a.data(), b, 32) == 0; }

// The context is the pool that start_timers registered.
void sweep_timer(velk_core* core, void* context) {
  static_cast<velk_tcp_pool*>(context)->check(velk_core_time(core));
}

void redial_timer(velk_core*, void* context) { static_cast<velk_tcp_pool*>(context)->pin_redial(); }

}  // namespace

// The slots are one array allocated for the pool's whole life. A connection pointer is an address
// in that array, which is what is_valid and index_of rely on.
velk_tcp_pool::velk_tcp_pool(velk_core* core)
    : core_(core), slots_(new velk_connection[kVelkPoolSize]), dh_spare_(std::make_unique<velk_dh_spare>()) {
  for (int i = 0; i < kVelkPoolSize; ++i) reset_slot(&slots_[i]);
}

// Sets the links back to the pool, the core and the slot itself that a blank connection lacks. It
// must run again whenever a slot is overwritten, as release does, and because rpc.context points
// at the slot, a connection cannot be moved to another one.
void velk_tcp_pool::reset_slot(velk_connection* conn) {
  conn->env = this;
  conn->core = core_;
  conn->rpc.name = "c2c";
  conn->rpc.context = conn;
  conn->rpc.send = velk_core_rpc_client_send;
}

velk_tcp_pool::~velk_tcp_pool() {
  // The core-to-core servers are made with the pool and serve only its links.
  for (velk_rpc_server** server : {&core_->c2c_server, &core_->insecure_server}) {
    if (*server != nullptr) velk_rpc_server_destroy(*server);
    *server = nullptr;
  }
  // Sockets are closed directly and not through close(), so teardown raises none of the signals
  // that release sends.
  for (int i = 0; i < kVelkPoolSize; ++i) {
    if (slots_[i].fd >= 0) ::close(slots_[i].fd);
    velk_rpc_client_reset(&slots_[i].rpc);
  }
}

// Both timers carry the raw pool pointer, so the pool has to exist for as long as they can fire.
void velk_tcp_pool::start_timers() {
  velk_timer_add(core_, sweep_timer, this, 1);
  velk_timer_add(core_, redial_timer, this, 30);
}

// Takes the first free slot and prepares it for a new link between the two uids. Returns null when
// every slot is taken or the ring cannot be allocated; the slot's state changes only after both
// checks, so a failure leaves it free.
velk_connection* velk_tcp_pool::init_connection(const uint8_t* luid, const uint8_t* ruid) {
  velk_connection* conn = nullptr;
  for (int i = 0; i < kVelkPoolSize && conn == nullptr; ++i) {
    if (slots_[i].context_state == VELK_CTX_FREE) conn = &slots_[i];
  }
  if (conn == nullptr) {
    velk_log("No vacant velk context found");
    return nullptr;
  }
  // Allocated at the slot's first use and kept by release, so later links in this slot skip the
  // allocation.
  if (!conn->ring_memory) {
    conn->ring_memory.reset(new (std::nothrow) uint8_t[kVelkRingSize]);
    if (!conn->ring_memory) {
      velk_log("INIT: Failed to allocate %d bytes for ring buffer", static_cast<int>(kVelkRingSize));
      return nullptr;
    }
  }
  ring_buffer_init(&conn->ring, conn->ring_memory.get(), kVelkRingSize);
  reset_slot(conn);
  velk_rpc_client_reset(&conn->rpc);
  conn->context_state = VELK_CTX_IN_MAKING;
  // A running number that tells successive links in the same slot apart, which the slot index
  // cannot do.
  conn->cid = next_cid_++;
  std::memcpy(conn->luid.data(), luid, 32);
  std::memcpy(conn->ruid.data(), ruid, 32);
  // Without a local signer for luid, lsid keeps the value of the blank slot.
  if (const velk_signer* local = velk_identity_local_signer(identities(), luid)) {
    velk_signer_id(local->public_key, conn->lsid.data());
  }
  // last_input starts at the creation time, so the silence limits in check() count from here even
  // if the peer sends nothing.
  conn->created = conn->last_input = now();
  return conn;
}

bool velk_tcp_pool::is_valid(const velk_connection* conn) const {
  // The range is half open: the address just past the last slot is refused.
  return conn >= &slots_[0] && conn < &slots_[0] + kVelkPoolSize;
}

// Meaningful just for a pointer into the slot array, which is_valid can confirm.
int velk_tcp_pool::index_of(const velk_connection* conn) const { return static_cast<int>(conn - &slots_[0]); }

// Returns the first match in any state but free, so the link found may still be in its handshake
// or already closing. Contact-request links are passed over.
velk_connection* velk_tcp_pool::find(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid) {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.contact_request) continue;
    if (same(c.luid, luid) && same(c.ruid, ruid) && same(c.rhid, rhid)) return &c;
  }
  return nullptr;
}

velk_connection* velk_tcp_pool::find_latest(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid) {
  velk_connection* best = nullptr;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state != VELK_CTX_CONNECTED || c.contact_request) continue;
    if (!same(c.luid, luid) || !same(c.ruid, ruid) || !same(c.rhid, rhid)) continue;
    // On equal input times the higher slot wins, because >= replaces the earlier find.
    if (best == nullptr || c.last_input >= best->last_input) best = &c;
  }
  return best;
}

// Looks for a contact-request link between the two uids. `live` limits the search to links whose
// handshake is done; a non-null `code` also requires the same signer list in the same order, so
// the same keys in another order do not match.
velk_connection* velk_tcp_pool::find_contact_request(const uint8_t* luid, const uint8_t* ruid, bool live,
                                                     const std::vector<std::array<uint8_t, 32>>* code) {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || !c.contact_request) continue;
    if (!same(c.luid, luid) || !same(c.ruid, ruid)) continue;
    if (live && (c.context_state != VELK_CTX_CONNECTED || c.protocol_state != VELK_PS_VELK_RUNNING)) continue;
    if (code != nullptr && c.answer_signers != *code) continue;
    return &c;
  }
  return nullptr;
}

velk_connection* velk_tcp_pool::find_requester_link(const uint8_t* luid, const uint8_t* ruid, const uint8_t key[32]) {
  std::array<uint8_t, 32> signer{};
  // Links store the peer's signer id and not its key, so the key is turned into an id once before
  // the search.
  velk_signer_id(key, signer.data());
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    // Incoming links only. Free slots need no test of their own, since the next line asks for a
    // connected one.
    if (!c.contact_request || c.outgoing || c.rsid != signer) continue;
    if (c.context_state != VELK_CTX_CONNECTED || c.protocol_state != VELK_PS_VELK_RUNNING) continue;
    if (same(c.luid, luid) && same(c.ruid, ruid)) return &c;
  }
  return nullptr;
}

// Tells a dialler whether a link to this uid is up or being made. The host id is not compared, so
// a link to any host of ruid counts; a closing link does not.
bool velk_tcp_pool::exists(const uint8_t* luid, const uint8_t* ruid) {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.contact_request) continue;
    if (!same(c.luid, luid) || !same(c.ruid, ruid)) continue;
    if (c.context_state == VELK_CTX_CONNECTED) return true;
    if (c.context_state == VELK_CTX_IN_MAKING) {
      velk_log("Already connecting");
      return true;
    }
    velk_log("Found a connection which is closing down, continuing search..");
  }
  return false;
}

void velk_tcp_pool::close_all() {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_CLOSING) {
      velk_log("Not closing connection which is already closing");
    } else if (c.context_state != VELK_CTX_FREE) {
      close(&c);
    }
  }
}

void velk_tcp_pool::feed_rx(velk_connection* conn, const uint8_t* bytes, int length) {
  uint32_t space = ring_buffer_space(&conn->ring);
  // The sign is tested before the cast, which would turn a negative length into a huge one. With
  // 100 bytes free, 100 are taken and 101 close the link, so a part of the input is never stored.
  if (length < 0 || static_cast<uint32_t>(length) > space) {
    velk_log("No space in ring buffer, for message of len = %d. The ringbuffer currently has %u free bytes. "
             "Not going any further",
             length, space);
    // The slot is free once this returns, so a caller has to check the link's state before using
    // it further.
    close(conn);
    return;
  }
  ring_buffer_write(&conn->ring, bytes, static_cast<uint32_t>(length));
  conn->bytes_in += static_cast<uint32_t>(length);
  // Any received byte counts as a sign of life and restarts the silence limits in check().
  conn->last_input = now();
}

uint32_t velk_tcp_pool::rx_free(const velk_connection* conn) const { return ring_buffer_space(&conn->ring); }

// Hands the unsent part of `pending` to the transport. Returns -1 when the transport fails, 1 when
// it took only a part, and 0 when nothing is left to hand over.
int velk_tcp_pool::flush_pending(velk_connection* conn) {
  // With no transport to take it, queued output is dropped and the link no longer counts as
  // blocked.
  if (conn->send == nullptr) {
    conn->pending.clear();
    conn->pending_written = 0;
    conn->output_blocked = false;
    return 0;
  }
  conn->output_blocked = false;
  size_t rest = conn->pending.size() - conn->pending_written;
  int taken = conn->send(conn, conn->pending.data() + conn->pending_written, rest);
  if (taken < 0) return -1;
  conn->bytes_out += static_cast<uint32_t>(taken);
  // With 1000 bytes pending and 300 written, 700 are offered; if 500 are taken, the offset becomes
  // 800, the link is marked blocked and the next call offers the last 200.
  conn->pending_written += static_cast<size_t>(taken);
  if (static_cast<size_t>(taken) < rest) {
    conn->output_blocked = true;
    return 1;
  }
  conn->pending.clear();
  conn->pending_written = 0;
  // A running TCP link's transport only corked the tail for the turn's end.
  if (!conn->corked.empty()) {
    conn->writable_due = true;
    return 0;
  }
  // Waiting writers are told only now that the queue is empty, so what they add does not land
  // behind unsent bytes.
  velk_core_signal_writable(core_, conn);
  return 0;
}

// Turns a transport's event number into the next step of the link. Event 0 starts the client's
// hello, 2 makes the link an incoming one waiting for the peer's first message, and 4 continues a
// relay session. Events 1 and 3 both free the slot; close() passes 1 itself.
void velk_tcp_pool::transport_event(velk_connection* conn, int event) {
  switch (event) {
    case 0:
      velk_connection_send_client_hello(conn);
      break;
    case 2:
      conn->outgoing = false;
      conn->transport_state = VELK_TS_SERVER_WAIT_INITIAL;
      break;
    case 4:
      velk_relay_session_ready(conn);
      break;
    case 1:
    case 3:
      release(conn);
      break;
    default:
      break;
  }
}

void velk_tcp_pool::close(velk_connection* conn) {
  // A second close of the same link stops here, as the first one left the slot free.
  if (!is_valid(conn) || conn->context_state == VELK_CTX_FREE) return;
  conn->context_state = VELK_CTX_CLOSING;
  if (conn->transport_kind == VELK_TRANSPORT_UTP) {
    if (velk_utp_pool* utp = velk_utp_pool_of(core_)) {
      // A link that was moved to UTP is closed through its upgraded socket, any other through its
      // original handle.
      velk_utp_socket* socket = conn->upgraded_utp != nullptr ? conn->upgraded_utp : conn->utp_handle;
      if (socket != nullptr) utp->close_socket(socket);
    }
    conn->upgraded_utp = nullptr;
    conn->utp_handle = nullptr;
  }
  write_corked(conn);  // the link's last frames go out before it closes, if they can
  if (conn->fd >= 0) ::close(conn->fd);
  conn->fd = -1;
  // Ends in release, so the slot is blank when close returns and the connection's fields must not
  // be relied on afterwards.
  transport_event(conn, 1);
}

// Everything the link held goes; the ring memory stays with the slot.
void velk_tcp_pool::release(velk_connection* conn) {
  // close() has already set fd to -1; this covers a release reached from a transport event or from
  // the sweep.
  if (conn->fd >= 0) ::close(conn->fd);
  conn->fd = -1;
  own_link_ended(conn);
  // The peer's services go offline only with the last link to its host.
  if (!conn->contact_request) {
    bool other = false;
    for (int i = 0; i < kVelkPoolSize && !other; ++i) {
      const velk_connection& c = slots_[i];
      // Another connected link with the same luid, ruid and rhid keeps the services online. The
      // slot being released is left out, as it may still be marked connected.
      other = &c != conn && c.context_state == VELK_CTX_CONNECTED && !c.contact_request && c.luid == conn->luid &&
              c.ruid == conn->ruid && c.rhid == conn->rhid;
    }
    if (!other) velk_core_signal_connection_peers(core_, conn, false);
  }
  conn->request_meta.clear();
  listed_dial_ended(conn);
  // These parties are told before the slot is overwritten below, while its fields still describe
  // the link.
  if (core_->services.upgrade) core_->services.upgrade->connection_closed(conn);
  velk_core_c2c_connection_closed(core_, conn);
  velk_rpc_client_reset(&conn->rpc);
  velk_core_forget_writable_waiters(conn);
  // Moved out so that overwriting the slot does not free it, and put back afterwards for the next
  // link.
  std::unique_ptr<uint8_t[]> memory = std::move(conn->ring_memory);
  // A frame being handled when its link closes still lies in this buffer.
  std::vector<uint8_t> opened = std::move(conn->open_buffer);
  *conn = velk_connection{};
  reset_slot(conn);
  conn->ring_memory = std::move(memory);
  conn->open_buffer = std::move(opened);
  // The overwrite also blanked the ring's bookkeeping, so it is set up again over the kept memory.
  if (conn->ring_memory) ring_buffer_init(&conn->ring, conn->ring_memory.get(), kVelkRingSize);
  conn->transport_state = VELK_TS_WAIT_FRAME_LEN;
  core_->services.apps->signal_admins("connection");
}

// Runs from sweep_timer and ends links that stall in setup, in sending or in silence. After a
// close the slot is blank, so each branch moves on to the next slot instead of reading it again.
void velk_tcp_pool::check(uint32_t now) {
  dh_spare_->expire(now);
  look_up_unreachable_hosts();
  release_parked_links();
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    // close() passes through this state within a single call, so a slot still in it at the sweep
    // is released directly.
    if (c.context_state == VELK_CTX_CLOSING) {
      velk_log("Connection ping: Found context in closing state! Forcibly closing it.");
      release(&c);
    } else if (c.context_state == VELK_CTX_IN_MAKING) {
      // A peer that has not said who it wants within the hello time is not
      // an honest one still on its way (a relay forwards the hello at once).
      if (!c.outgoing && c.transport_state == VELK_TS_SERVER_WAIT_INITIAL && now > c.created + kVelkHelloTimeout) {
        velk_log("Hello timeout (%ds). Closing incoming connection %d", static_cast<int>(kVelkHelloTimeout), i);
        close(&c);
        continue;
      }
      // From the start: a peer that trickles its handshake holds no slot longer.
      if (now <= c.created + kVelkSetupTimeout) continue;
      uint32_t a = c.remote_address;
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(&a);
      velk_log("Connection setup timeout (IN_MAKING %ds). Closing connection %d (luid: %02x %02x, ruid: %02x %02x, "
               "transport=%s, via_relay=%d, outgoing=%d, remote=%u.%u.%u.%u:%u)",
               static_cast<int>(kVelkSetupTimeout), i, c.luid[0], c.luid[1], c.ruid[0], c.ruid[1],
               c.transport_kind == VELK_TRANSPORT_UTP ? "utp" : "tcp", c.via_relay ? 1 : 0, c.outgoing ? 1 : 0, ip[0],
               ip[1], ip[2], ip[3], c.remote_port);
      close(&c);
    } else if (c.context_state == VELK_CTX_CONNECTED) {
      // Output is still waiting, so a ping would queue behind it. Such a link is judged by the
      // peer's silence alone.
      bool blocked = c.output_blocked || !c.pending.empty() || c.writable_due;
      // Repeated on each sweep for an idle link, except while an upgrade is swapping its
      // transport.
      if (!blocked && !(core_->services.upgrade && core_->services.upgrade->is_swapping(&c))) velk_core_signal_writable(core_, &c);
      if (blocked) {
        if (now > c.last_input + kVelkPingTimeout) {
          velk_log("Connection lost: write stalled, no input for %ds, closing connection %d",
                   static_cast<int>(kVelkPingTimeout), i);
          close(&c);
        }
        continue;
      }
      // A ping goes out only if none was sent since the last input. With last_input 1000 and
      // last_ping 1030 no second ping follows; input at 1040 makes one possible again after the
      // next quiet spell.
      if (now > c.last_input + kVelkPingAfter && c.last_ping <= c.last_input) {
        if (c.send == nullptr) {
          velk_log("Ping failed: transport dead (send=NULL), closing connection %d", i);
          close(&c);
          continue;
        }
        int rc = velk_core_send(&c, kVelkPing, sizeof kVelkPing);
        // For any other result last_ping stays as it was, so the next sweep tries again.
        if (rc == 0 || rc == -3) c.last_ping = now;
      }
      // Silence alone does not end the link here: a ping must have gone out after the last input
      // and stayed unanswered.
      if (now > c.last_input + kVelkPingTimeout && c.last_ping > c.last_input) {
        velk_log("Connection lost: ping timeout (eagain=%d, out buffer pending=%u)", c.output_blocked ? 1 : 0,
                 static_cast<unsigned>(c.pending.size() - c.pending_written));
        close(&c);
      }
    }
  }
}

velk_connection* velk_tcp_pool::at(int index) {
  // Null covers an index out of range and a free slot alike, so callers can walk all indexes and
  // skip the nulls.
  if (index < 0 || index >= kVelkPoolSize || slots_[index].context_state == VELK_CTX_FREE) return nullptr;
  return &slots_[index];
}

velk_connection_facts velk_tcp_pool::facts(const velk_connection* conn) const {
  velk_connection_facts f;
  f.cid = conn->cid;
  f.connected = conn->context_state == VELK_CTX_CONNECTED;
  f.closing = conn->context_state == VELK_CTX_CLOSING;
  f.contact_request = conn->contact_request;
  f.outgoing = conn->outgoing;
  // The relay is tested first, so a relayed link is reported as relayed whatever its transport
  // kind.
  f.transport = conn->via_relay ? velk_transport_class::relayed
                : conn->transport_kind == VELK_TRANSPORT_UTP ? velk_transport_class::utp
                                                              : velk_transport_class::direct_tcp;
  f.luid = conn->luid;
  f.ruid = conn->ruid;
  f.rhid = conn->rhid;
  f.rsid = conn->rsid;
  return f;
}

void velk_tcp_pool::mark_connected(velk_connection* conn) {
  // Only a link in the making moves on. A closing or free slot is not revived, and a repeated call
  // changes nothing.
  if (is_valid(conn) && conn->context_state == VELK_CTX_IN_MAKING) conn->context_state = VELK_CTX_CONNECTED;
}

velk_identity_db* velk_tcp_pool::identities() { return velk_core_identities(core_); }
const uint8_t* velk_tcp_pool::host_id() const { return core_->host_id; }
std::vector<std::string> velk_tcp_pool::relay_endpoints() const { return core_->services.relays->endpoints(); }
uint32_t velk_tcp_pool::now() const { return velk_core_time(core_); }

void velk_tcp_pool::handshake_complete(velk_connection* conn) {
  // Contact-request links carry their request exchange instead: the
  // requester sends at once, the answering side waits for it.
  if (conn->contact_request) {
    if (conn->outgoing) velk_core_send_contact_request(core_, conn);
    return;
  }
  const velk_listed_host reached = velk_listed_host_of(conn->ruid.data(), conn->rhid.data());
  // Reaching the host settles both the dial that led to it and its entry in the log of unreachable
  // hosts.
  listed_dials_.reached(conn->cid, reached);
  unreachable_hosts_log_.settle(velk_listed_host_key(reached));
  own_link_up(conn);
  // The cid goes along with the pointer because the slot may hold another link by the time the
  // event is handled.
  velk_core_event event{VELK_EVENT_ESTABLISHED, conn, conn->cid};
  velk_event_push(&event);
}

// Decodes one frame and routes it by kind: requests to the core-to-core server side, replies to
// the calls waiting for them. Other kinds need nothing more here. An oversized frame closes the
// link, so the connection may be gone on return.
void velk_tcp_pool::handle_message(velk_connection* conn, const uint8_t* bytes, size_t length) {
  velk_message m = velk_core_handle_message(conn, bytes, length);
  if (m.kind == velk_message_kind::request) {
    velk_core_c2c_receive(core_, conn, m.wrapped.data(), m.wrapped.size());
  } else if (m.kind == velk_message_kind::reply) {
    velk_core_c2c_reply(core_, conn, m.wrapped.data(), m.wrapped.size());
  } else if (m.kind == velk_message_kind::oversized) {
    velk_log("Wrapped frame over %zu bytes, closing connection %d", kVelkMaxWrapped, static_cast<int>(conn->cid));
    close(conn);
  }
}

void velk_tcp_pool::send_peers_request(velk_connection* conn) { velk_core_send_peers_rpc_req(core_, conn); }

// Draws on the same spare-key holder that check() expires on each sweep.
velk_dh_ptr velk_tcp_pool::server_dh_key(uint8_t* public_value) { return dh_spare_->take(public_value); }

velk_tcp_pool* velk_core_tcp_pool(velk_core* core) {
  // Null when the core has no pool or one of another class, so callers test the result.
  return dynamic_cast<velk_tcp_pool*>(core->services.pool.get());
}
