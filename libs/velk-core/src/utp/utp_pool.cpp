// The pool of uTP sockets and the routing of their datagrams onto ICE paths.
#include "velk/core/utp/utp_pool.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "velk/core/core.h"
#include "velk/core/ice/ice_agents.h"
#include "velk/core/platform.h"
#include "velk/core/timers.h"

namespace utp = velk::utp;

namespace {

// on_send recognises ICE traffic by masking the last byte off the address and comparing it with
// these two networks. A slot number that carried an address out of its 256-address block would
// make its packets unroutable.
constexpr uint32_t kOutgoingNet = 0x7F000000;   // 127.0.0.x
constexpr uint32_t kOutgoingBase = 0x7F000001;  // 127.0.0.1 + slot
constexpr uint32_t kIncomingBase = 0x7F000100;  // 127.0.1.0 + agent slot

// The user data is the pool pointer that init passes to context_create.
velk_utp_pool* pool_of(utp::Context& ctx) { return static_cast<velk_utp_pool*>(utp::context_user_data(ctx)); }

// Null until socket_set_user_data has linked the library socket to a slot, so callers check the
// result before they touch it.
velk_utp_socket* slot_of(const utp::Socket& s) { return static_cast<velk_utp_socket*>(utp::socket_user_data(s)); }

void send_to_cb(utp::Context& ctx, const uint8_t* data, size_t length, const sockaddr* to, socklen_t to_length) {
  pool_of(ctx)->on_send(data, length, to, to_length);
}

void read_cb(utp::Socket& s, const uint8_t* data, size_t length) {
  velk_utp_socket* socket = slot_of(s);
  if (socket == nullptr) return;
  socket->bytes_received += length;
  // The bytes are handed on at once, so the receive window never shrinks.
  if (socket->callbacks.on_read != nullptr) socket->callbacks.on_read(socket, data, length, socket->context);
}

void state_cb(utp::Socket& s, utp::SocketEvent event) {
  velk_utp_socket* socket = slot_of(s);
  if (socket != nullptr) pool_of(utp::socket_context(s))->on_state(socket, event);
}

void error_cb(utp::Socket& s, utp::SocketError error) {
  velk_utp_socket* socket = slot_of(s);
  if (socket != nullptr) pool_of(utp::socket_context(s))->on_error(socket, error);
}

void accept_cb(utp::Socket& s) { pool_of(utp::socket_context(s))->on_accept(s); }

// The steady clock does not jump when the system time is set, so timeouts and delay measurements
// stay monotonic.
uint64_t microseconds_cb(utp::Context&) {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t random_cb(utp::Context&) {
  uint32_t value = 0;
  velk_platform_fill_random(nullptr, &value, sizeof value);
  return value;
}

size_t mtu_cb(utp::Context&, const sockaddr*, socklen_t) { return kVelkUtpMtu; }

sockaddr_in ipv4(uint32_t host_order_address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(host_order_address);
  a.sin_port = htons(port);
  return a;
}

// Compares IPv4 address and port, both in network order. Any other family, or a stored length too
// short for sockaddr_in, never matches.
bool same_peer(const velk_utp_socket& s, const sockaddr_in& to) {
  if (s.peer_length < sizeof(sockaddr_in) || s.peer.ss_family != AF_INET) return false;
  const auto& p = reinterpret_cast<const sockaddr_in&>(s.peer);
  return p.sin_addr.s_addr == to.sin_addr.s_addr && p.sin_port == to.sin_port;
}

// A null or empty address leaves the stored peer as it was. A longer one is cut to the size of the
// storage, so the copy cannot run past it.
void set_peer(velk_utp_socket* s, const sockaddr* address, socklen_t length) {
  if (address == nullptr || length == 0) return;
  s->peer_length = length > sizeof s->peer ? sizeof s->peer : length;
  memcpy(&s->peer, address, s->peer_length);
}

}  // namespace

const char* velk_utp_state_name(int32_t state) {
  static const char* const names[] = {"new", "connecting", "connected", "closing", "closed", "error"};
  return state >= 0 && state < 6 ? names[state] : "unknown";
}

sockaddr_in velk_utp_outgoing_address(int slot) {
  return ipv4(kOutgoingBase + static_cast<uint32_t>(slot), static_cast<uint16_t>(10000 + slot));
}

sockaddr_in velk_utp_incoming_address(int agent_slot) {
  return ipv4(kIncomingBase + static_cast<uint32_t>(agent_slot), static_cast<uint16_t>(20000 + agent_slot));
}

// The slot numbers are fixed here. take_slot and release put them back after wiping a slot,
// because the outgoing address is derived from them.
velk_utp_pool::velk_utp_pool(velk_core* core, velk_ice_agents* ice) : core_(core), ice_(ice) {
  for (int i = 0; i < kVelkUtpSockets; ++i) slots_[static_cast<size_t>(i)].slot = i;
}

// The context goes first, without callbacks, while the slots still exist.
velk_utp_pool::~velk_utp_pool() { ctx_.reset(); }

// Seconds of the core's tick counter, not wall-clock time; 0 when there is no core.
uint32_t velk_utp_pool::now() const { return core_ != nullptr ? velk_core_time(core_) : 0; }

int velk_utp_pool::init() {
  // A second call fails and leaves the running context and its sockets untouched.
  if (ctx_) {
    velk_log("uTP already initialized");
    return -1;
  }
  utp::Callbacks cb;
  cb.send_to = send_to_cb;
  cb.on_read = read_cb;
  cb.on_state = state_cb;
  cb.on_error = error_cb;
  cb.on_accept = accept_cb;
  cb.now_microseconds = microseconds_cb;
  cb.random = random_cb;
  cb.udp_mtu = mtu_cb;
  // Incoming requests beyond the pool would find no slot: the library
  // refuses them before it sets a socket up.
  ctx_ = utp::context_create(cb, this, {.max_accepted = kVelkUtpSockets});
  if (!ctx_) {
    velk_log("Failed to create uTP context");
    return -1;
  }
  return 0;
}

void velk_utp_pool::periodic() {
  if (!ctx_) return;
  // The hold lives to the end of the function, so it covers the packets that both calls below send
  // through on_send.
  velk_ice_send_hold hold(ice_);
  utp::issue_deferred_acks(*ctx_);
  utp::check_timeouts(*ctx_);
}

// Hands out the lowest free slot, fully reset so nothing of its former user remains. The caller
// still has to set the library socket, the peer and the agent.
velk_utp_socket* velk_utp_pool::take_slot() {
  for (velk_utp_socket& s : slots_) {
    if (s.in_use) continue;
    int32_t index = s.slot;
    s = velk_utp_socket{};
    s.slot = index;
    s.in_use = true;
    s.created = now();
    return &s;
  }
  velk_log("uTP: No free sockets in pool");
  return nullptr;
}

void velk_utp_pool::release(velk_utp_socket* socket) {
  int32_t index = socket->slot;
  *socket = velk_utp_socket{};
  socket->slot = index;
  // CLOSED rather than the initial state, so that velk_write_to_utp refuses a pointer still aimed
  // at this slot.
  socket->state = VELK_UTP_CLOSED;
}

velk_utp_socket* velk_utp_pool::connect_over_ice(velk_ice_agent* agent) {
  if (!ctx_) return nullptr;
  velk_ice_send_hold hold(ice_);
  velk_utp_socket* s = take_slot();
  if (s == nullptr) return nullptr;
  sockaddr_in peer = velk_utp_outgoing_address(s->slot);
  set_peer(s, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
  // Peer and agent are both set before utp::connect, because on_send finds the agent by looking up
  // the peer address of each outgoing packet.
  s->agent = agent;
  s->lib = utp::create_socket(*ctx_);
  if (s->lib == nullptr) {
    release(s);
    return nullptr;
  }
  // Linked before connecting, so events raised during utp::connect already find their slot.
  utp::socket_set_user_data(*s->lib, s);
  s->state = VELK_UTP_CONNECTING;
  if (utp::connect(*s->lib, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    // The slot is not released here, as the library socket still points at it. It becomes free
    // when the destroying event reaches on_state.
    s->state = VELK_UTP_CLOSING;
    s->close_requested = true;
    utp::close(*s->lib);
    return nullptr;
  }
  return s;
}

velk_utp_socket* velk_utp_pool::accept_over_ice(velk_ice_agent* agent, const uint8_t* data, size_t length) {
  if (!ctx_ || agent == nullptr) return nullptr;
  velk_ice_send_hold hold(ice_);
  sockaddr_in from = velk_utp_incoming_address(agent->slot);
  // Set only around process_udp. It lets on_send answer a request that has no slot yet, and tells
  // on_accept which agent the new socket belongs to.
  pending_accept_agent_ = agent;
  utp::process_udp(*ctx_, data, length, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  // Cleared even if the datagram opened no socket; otherwise a later direct connection would be
  // tied to this agent.
  pending_accept_agent_ = nullptr;
  // Acknowledgements due now go out without waiting for the next periodic call. The accepted
  // socket has its slot by then, so on_send finds the agent by peer address.
  utp::issue_deferred_acks(*ctx_);
  utp::check_timeouts(*ctx_);
  // Found by agent and address, so a socket accepted from an earlier datagram is returned as well.
  // Null means none is open for this agent.
  for (velk_utp_socket& s : slots_) {
    if (s.in_use && s.agent == agent && s.lib != nullptr && same_peer(s, from)) return &s;
  }
  return nullptr;
}

void velk_utp_pool::process_udp(velk_utp_socket* socket, const uint8_t* data, size_t length) {
  if (!ctx_ || !is_pool_socket(socket)) return;
  velk_ice_send_hold hold(ice_);
  // The stored peer is given as the source, since the library matches datagrams to sockets by that
  // address.
  utp::process_udp(*ctx_, data, length, reinterpret_cast<const sockaddr*>(&socket->peer), socket->peer_length);
}

// Returns -1 unless the socket is connected. Otherwise the result is what the library took, which
// may be less than length; the caller keeps the rest.
long velk_utp_pool::write(velk_utp_socket* socket, const uint8_t* data, size_t length) {
  if (!is_pool_socket(socket) || socket->state != VELK_UTP_CONNECTED || socket->lib == nullptr) return -1;
  velk_ice_send_hold hold(ice_);
  long taken = utp::write(*socket->lib, data, length);
  if (taken > 0) socket->bytes_sent += static_cast<uint64_t>(taken);
  return taken;
}

void velk_utp_pool::close_socket(velk_utp_socket* socket) {
  if (!is_pool_socket(socket)) {
    velk_log("uTP: close on non-pool/freed socket %p — dangling reference, ignoring", static_cast<void*>(socket));
    return;
  }
  if (socket->close_requested) return;
  velk_ice_send_hold hold(ice_);
  // Set before the library is called, so a callback that closes the same socket again returns at
  // the check above.
  socket->close_requested = true;
  if (socket->state == VELK_UTP_NEW || socket->state == VELK_UTP_CONNECTING || socket->state == VELK_UTP_CONNECTED) {
    socket->state = VELK_UTP_CLOSING;
  }
  if (socket->lib != nullptr) utp::close(*socket->lib);
}

void velk_utp_pool::close_for_agent(const velk_ice_agent* agent) {
  velk_ice_send_hold hold(ice_);
  for (velk_utp_socket& s : slots_) {
    if (!s.in_use || s.agent != agent) continue;
    close_socket(&s);
    // The FIN has gone out while the path still existed; once the agent is
    // gone nothing can acknowledge it, so the socket is let go of now rather
    // than after its retransmissions run out and its slot stays taken.
    if (s.in_use && s.lib != nullptr) utp::abandon(*s.lib);
    // The library may have destroyed the socket and freed the slot already.
    if (!s.in_use) continue;
    // Without an agent the slot is skipped by find_by_peer, so late packets cannot reach the
    // departed agent, and with empty callbacks its former owner hears no more events.
    s.agent = nullptr;
    s.callbacks = velk_utp_socket_callbacks{};
    s.context = nullptr;
  }
}

void velk_utp_pool::set_callbacks(velk_utp_socket* socket, const velk_utp_socket_callbacks& callbacks, void* ctx) {
  // The struct is copied, so the caller may pass a local one. The context is kept as a bare
  // pointer.
  socket->callbacks = callbacks;
  socket->context = ctx;
}

// Compares addresses without reading through the pointer, so null and stale pointers can be tested
// too. A slot that has been released gives false.
bool velk_utp_pool::is_pool_socket(const void* pointer) const {
  for (const velk_utp_socket& s : slots_) {
    if (pointer == &s) return s.in_use;
  }
  return false;
}

velk_utp_socket* velk_utp_pool::find_by_peer(const sockaddr_in& to) {
  for (velk_utp_socket& s : slots_) {
    if (s.in_use && s.agent != nullptr && same_peer(s, to)) return &s;
  }
  return nullptr;
}

void velk_utp_pool::on_send(const uint8_t* data, size_t length, const sockaddr* to, socklen_t to_length) {
  if (to == nullptr || to->sa_family != AF_INET || to_length < sizeof(sockaddr_in)) return;
  const auto& dest = *reinterpret_cast<const sockaddr_in*>(to);
  uint32_t host = ntohl(dest.sin_addr.s_addr);
  if ((host & 0xFFFFFF00u) != kOutgoingNet && (host & 0xFFFFFF00u) != kIncomingBase) return;
  velk_utp_socket* owner = find_by_peer(dest);
  // The owning slot comes first. The pending agent is the fallback for a reply sent before
  // on_accept has filled a slot.
  velk_ice_agent* agent = owner != nullptr ? owner->agent : pending_accept_agent_;
  if (agent == nullptr) {
    velk_log("uTP: ICE address but no matching socket");
    return;
  }
  if (ice_ != nullptr) ice_->send(agent, data, length);
}

void velk_utp_pool::on_accept(utp::Socket& lib) {
  velk_utp_socket* s = take_slot();
  if (s == nullptr) {
    utp::close(lib);
    pending_accept_agent_ = nullptr;
    return;
  }
  s->lib = &lib;
  utp::socket_set_user_data(lib, s);
  // An accepted socket counts as connected at once; on_connect is not called for it.
  s->state = VELK_UTP_CONNECTED;
  socklen_t length = 0;
  const sockaddr* peer = utp::socket_peer(lib, &length);
  set_peer(s, peer, length);
  if (pending_accept_agent_ != nullptr) {
    s->agent = pending_accept_agent_;
    // Used up by the first accepted socket, so one request cannot bind two sockets to the agent.
    pending_accept_agent_ = nullptr;
    return;
  }
  // A connection request outside an ICE path: a direct uTP connection.
  if (accept_cb_ != nullptr) {
    accept_cb_(core_, s);
  } else {
    close_socket(s);
  }
}

void velk_utp_pool::on_state(velk_utp_socket* socket, utp::SocketEvent event) {
  const velk_utp_socket_callbacks& cb = socket->callbacks;
  switch (event) {
    case utp::SocketEvent::connected:
      socket->state = VELK_UTP_CONNECTED;
      if (cb.on_connect != nullptr) cb.on_connect(socket, socket->context);
      break;
    case utp::SocketEvent::writable:
      if (cb.on_writable != nullptr) cb.on_writable(socket, socket->context);
      break;
    case utp::SocketEvent::end_of_stream:
      // The slot stays taken after end of stream; it is released at the destroying event.
      socket->state = VELK_UTP_CLOSING;
      if (cb.on_close != nullptr) cb.on_close(socket, socket->context);
      break;
    case utp::SocketEvent::destroying:
      socket->state = VELK_UTP_CLOSED;
      socket->lib = nullptr;
      // Holders drop their pointers before release wipes the slot, while the address still stands
      // for this socket and not for a new user.
      forget_socket(socket);
      release(socket);
      break;
  }
}

void velk_utp_pool::on_error(velk_utp_socket* socket, utp::SocketError error) {
  // The slot is kept, since the library socket still exists, but the new state makes write return
  // -1.
  socket->state = VELK_UTP_ERROR;
  if (socket->callbacks.on_error != nullptr) {
    socket->callbacks.on_error(socket, static_cast<int>(error), socket->context);
  }
}

void velk_utp_pool::forget_socket(velk_utp_socket* socket) {
  if (forget_hook_) forget_hook_(socket);
}

velk_utp_pool* velk_utp_pool_of(velk_core* core) {
  // The cast gives null while the service is of another type, so callers have to allow for a core
  // without a pool.
  return core == nullptr ? nullptr : dynamic_cast<velk_utp_pool*>(core->services.utp.get());
}
