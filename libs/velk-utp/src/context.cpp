// The context: socket registry, datagram dispatch, accepting and refusing
// connections, and the public calls.
#include <algorithm>

#include "internal.h"

namespace velk::utp {

namespace {

// Folds address and port into one map key, where 0 stands for an unsupported family or a length
// too short for it. IPv4 fits in 48 bits without loss. IPv6 is hashed, so two peers may share a
// key; its forced top bit keeps it from being 0 or matching an IPv4 key.
uint64_t address_digest(const sockaddr* addr, socklen_t length) {
  if (addr->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return uint64_t{in->sin_addr.s_addr} << 16 | in->sin_port;
  }
  if (addr->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    uint64_t h = 0xCBF29CE484222325ull;  // FNV-1a over address and port
    for (uint8_t b : in6->sin6_addr.s6_addr) h = (h ^ b) * 0x100000001B3ull;
    h = (h ^ (in6->sin6_port & 0xFF)) * 0x100000001B3ull;
    return ((h ^ (in6->sin6_port >> 8)) * 0x100000001B3ull) | 1ull << 63;
  }
  return 0;
}

bool usable_address(const sockaddr* addr, socklen_t length) {
  return addr && length <= sizeof(sockaddr_storage) && address_digest(addr, length) != 0;
}

// The map entry goes before the callback runs, so a datagram fed in from that callback can no
// longer find this socket. The memory itself is released by CallScope afterwards.
void destroy(Context& ctx, Socket& s) {
  if (s.registered) ctx.by_id.erase({address_digest(s.peer.get(), s.peer.length), s.recv_id});
  s.registered = false;
  if (s.accepted) --ctx.accepted;
  ctx.cb.on_state(s, SocketEvent::destroying);
}

// The requester puts its own receive id on the SYN and one more on what follows. A SYN with id 100
// gives send_id 100 and recv_id 101; 65535 wraps to 0.
void accept_connection(Context& ctx, const PacketView& p, const sockaddr* from, socklen_t from_length) {
  PeerAddress peer;
  std::memcpy(&peer.storage, from, from_length);
  peer.length = from_length;
  uint16_t recv_id = static_cast<uint16_t>(p.header.connection_id + 1);
  if (!ctx.cb.on_accept || ctx.accepted >= ctx.settings.max_accepted) {
    send_control(ctx, peer, wire::Type::Reset, p.header.connection_id, 0, p.header.seq, 0);
    return;
  }
  Socket* s = new_socket(ctx);
  s->accepted = true;
  ++ctx.accepted;
  s->peer = peer;
  s->recv_id = recv_id;
  s->send_id = p.header.connection_id;
  s->phase = Phase::connected;
  init_send_side(*s);
  s->seq_nr = static_cast<uint16_t>(ctx.cb.random(ctx));
  // initial_seq keeps the first number, because seq_nr moves on as packets are queued, possibly
  // already inside the accept callback.
  s->oldest_unacked = s->next_unsent = s->initial_seq = s->seq_nr;
  s->ack_nr = p.header.seq;
  s->peer_window = p.header.window;
  register_socket(ctx, *s);

  // While this is set, close only records the request and maybe_finish does nothing, so no FIN can
  // go out ahead of the decision below.
  s->hold_output = true;
  ctx.cb.on_accept(*s);
  s->hold_output = false;
  if (s->close_requested) {
    // Refused: the peer hears a reset instead of an answer.
    send_control(ctx, peer, wire::Type::Reset, s->send_id, s->seq_nr, s->ack_nr, 0);
    s->phase = Phase::dead;
    s->destroy_pending = true;
    return;
  }
  // The answer counts from our first number even when the accept callback
  // already queued data.
  send_control(ctx, peer, wire::Type::State, s->send_id, s->initial_seq, s->ack_nr, 0, receive_window(*s));
  flush(*s);
}

// Any well-formed packet for a connection we do not know gets a reset, so the
// peer learns at once that its connection is gone.
void answer_stranger(Context& ctx, const PacketView& p, const sockaddr* from, socklen_t from_length) {
  // Answering a reset with a reset could keep two ends that have both forgotten the connection
  // replying to each other without end.
  if (p.header.type == wire::Type::Reset) return;
  PeerAddress peer;
  std::memcpy(&peer.storage, from, from_length);
  peer.length = from_length;
  send_control(ctx, peer, wire::Type::Reset, p.header.connection_id,
               static_cast<uint16_t>(ctx.cb.random(ctx)), p.header.seq, 0);
}

Socket* find_reset_target(Context& ctx, const sockaddr* from, socklen_t from_length, uint16_t id) {
  // A reset carries the id we sent with; ours to receive is one off from it
  // either way, depending on which side opened the connection.
  for (uint16_t recv_id : {id, static_cast<uint16_t>(id - 1), static_cast<uint16_t>(id + 1)}) {
    Socket* s = find_socket(ctx, from, from_length, recv_id);
    // The neighbouring ids may belong to another connection with the same peer. For a reset with
    // id 101, a socket receiving on 100 matches if it sends with 101, but not if it sends with 99.
    if (s && (s->send_id == id || s->recv_id == id)) return s;
  }
  return nullptr;
}

}  // namespace

// Compares only family, port and address, so other fields such as the IPv6 scope or flow label
// make no difference. Families other than IPv4 and IPv6 never match.
bool same_address(const PeerAddress& a, const sockaddr* b, socklen_t b_length) {
  if (a.get()->sa_family != b->sa_family) return false;
  if (b->sa_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(a.get());
    auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (b->sa_family == AF_INET6 && b_length >= sizeof(sockaddr_in6)) {
    auto* x = reinterpret_cast<const sockaddr_in6*>(a.get());
    auto* y = reinterpret_cast<const sockaddr_in6*>(b);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

// Only the outermost scope reaps, so a socket closed in a callback stays valid for the code that
// is still using it further up the stack.
CallScope::~CallScope() {
  if (--ctx_.depth != 0) return;
  auto& all = ctx_.sockets;
  for (size_t i = 0; i < all.size();) {
    if (!all[i]->destroy_pending) {
      ++i;
      continue;
    }
    // With the depth raised, a public call made from the callback cannot start a second sweep that
    // would shift the vector under this index.
    ++ctx_.depth;  // the destroying callback may call back in
    destroy(ctx_, *all[i]);
    --ctx_.depth;
    // Overwriting the slot frees the socket. The last one takes its place and i stays put, so the
    // moved socket is examined next.
    all[i] = std::move(all.back());
    all.pop_back();
  }
}

Socket* find_socket(Context& ctx, const sockaddr* addr, socklen_t length, uint16_t recv_id) {
  auto it = ctx.by_id.find({address_digest(addr, length), recv_id});
  // The digest alone is no proof of identity, since IPv6 hashes can collide; the full address
  // decides.
  if (it == ctx.by_id.end() || !same_address(it->second->peer, addr, length)) return nullptr;
  return it->second;
}

// An entry already under this key is left alone and registered stays false, which connect takes as
// a sign to try another id.
void register_socket(Context& ctx, Socket& s) {
  s.registered = ctx.by_id.emplace(std::pair{address_digest(s.peer.get(), s.peer.length), uint64_t{s.recv_id}}, &s).second;
}

// Each socket has its own heap allocation, so the returned pointer stays good when the vector
// grows.
Socket* new_socket(Context& ctx) {
  auto s = std::make_unique<Socket>();
  s->ctx = &ctx;
  ctx.sockets.push_back(std::move(s));
  return ctx.sockets.back().get();
}

// The phase turns dead before the error callback, so a write from there returns -1 and a second
// failure is ignored. The caller must hold a CallScope, whose end does the destroying.
void fail(Socket& s, SocketError error) {
  if (s.phase == Phase::dead) return;
  s.phase = Phase::dead;
  s.rto_deadline_us = 0;
  s.destroy_pending = true;
  // After `close` the owner has let go; it hears nothing more but the end.
  if (!s.close_requested) s.ctx->cb.on_error(s, error);
}

// Builds a bare header on the stack and hands it straight to the send callback, so nothing is kept
// here for sending again. The timestamp keeps the low 32 bits of the clock and wraps about every
// 71 minutes.
void send_control(Context& ctx, const PeerAddress& to, wire::Type type, uint16_t connection_id,
                  uint16_t seq, uint16_t ack, uint32_t reply_delay_us, uint32_t window) {
  uint8_t buf[wire::kHeaderSize];
  Header h;
  h.type = type;
  h.connection_id = connection_id;
  h.timestamp_us = static_cast<uint32_t>(ctx.now());
  h.timestamp_diff_us = reply_delay_us;
  h.window = window;
  h.seq = seq;
  h.ack = ack;
  write_header(buf, h, wire::kExtNone);
  ctx.cb.send_to(ctx, buf, sizeof buf, to.get(), to.length);
}

void ContextDeleter::operator()(Context* ctx) const { delete ctx; }

ContextPtr context_create(const Callbacks& cb, void* user_data, const Settings& settings) {
  if (!cb.send_to || !cb.on_read || !cb.on_state || !cb.on_error || !cb.now_microseconds || !cb.random)
    return nullptr;
  ContextPtr ctx(new Context);
  ctx->cb = cb;
  ctx->user_data = user_data;
  ctx->settings = settings;
  return ctx;
}

void* context_user_data(const Context& ctx) { return ctx.user_data; }

bool process_udp(Context& ctx, const uint8_t* data, size_t length, const sockaddr* from, socklen_t from_length) {
  if (!usable_address(from, from_length)) return false;
  auto parsed = parse_packet(data, length);
  if (!parsed) return false;
  const PacketView& p = *parsed;
  CallScope scope(ctx);

  if (p.header.type == wire::Type::Syn) {
    // Looks up the same id plus one that accept_connection registers, so a repeated SYN finds the
    // first one's socket instead of opening another.
    Socket* s = find_socket(ctx, from, from_length, static_cast<uint16_t>(p.header.connection_id + 1));
    if (!s) {
      accept_connection(ctx, p, from, from_length);
    } else if (s->phase == Phase::connected && s->send_id == p.header.connection_id) {
      // Our answer was lost: repeat it with our first number, so the peer
      // counts from where our stream began.
      send_control(ctx, s->peer, wire::Type::State, s->send_id, s->initial_seq, s->ack_nr, s->reply_delay_us,
                   receive_window(*s));
    }
    return true;
  }
  if (p.header.type == wire::Type::Reset) {
    if (Socket* s = find_reset_target(ctx, from, from_length, p.header.connection_id))
      fail(*s, s->phase == Phase::syn_sent ? SocketError::connection_refused : SocketError::connection_reset);
    return true;
  }
  Socket* s = find_socket(ctx, from, from_length, p.header.connection_id);
  if (!s) {
    answer_stranger(ctx, p, from, from_length);
    return true;
  }
  // A dead socket stays registered until the outermost call ends; what arrives for it meanwhile is
  // dropped without a reset.
  if (s->phase == Phase::dead) return true;
  // This must come before the assignments below, which would otherwise let a stale datagram change
  // the window and delay.
  if (!acks_only_what_was_sent(*s, p)) return true;

  uint64_t now = ctx.now();
  // Unsigned 32-bit subtraction survives the wrap: a clock at 5 and a timestamp of 4294967290 give
  // 11. The two clocks share no zero, so only changes in this value tell something about delay.
  s->reply_delay_us = static_cast<uint32_t>(now) - p.header.timestamp_us;
  s->peer_window = p.header.window;
  on_ack(*s, p);
  if (s->phase == Phase::connected && (p.header.type == wire::Type::Data || p.header.type == wire::Type::Fin))
    on_payload(*s, p);
  if (s->phase == Phase::connected) flush(*s);
  // Runs last because this datagram may have acknowledged our FIN or brought the peer's, and
  // either can move the closing on.
  maybe_finish(*s);
  return true;
}

void issue_deferred_acks(Context& ctx) {
  if (ctx.deferred_acks == 0) return;
  CallScope scope(ctx);
  // The counter only tells whether a scan is worthwhile; each socket's ack_pending decides. One
  // ack then answers a whole batch of datagrams.
  ctx.deferred_acks = 0;
  for (auto& s : ctx.sockets)
    if (s->ack_pending && s->phase == Phase::connected) send_ack(*s);
}

void check_timeouts(Context& ctx) {
  CallScope scope(ctx);
  uint64_t now = ctx.now();
  // Goes by index because a callback may create sockets and reallocate the vector. None are
  // removed meanwhile, as the scope above holds off reaping.
  for (size_t i = 0; i < ctx.sockets.size(); ++i) {
    Socket& s = *ctx.sockets[i];
    on_timers(s, now);
    if (s.linger_deadline_us != 0 && now >= s.linger_deadline_us) let_go(s);
    release_idle_rings(s, now);
  }
}

Socket* create_socket(Context& ctx) {
  Socket* s = new_socket(ctx);
  init_send_side(*s);
  return s;
}

int connect(Socket& s, const sockaddr* to, socklen_t to_length) {
  Context& ctx = *s.ctx;
  if (s.phase != Phase::idle || s.close_requested || !usable_address(to, to_length)) return -1;
  CallScope scope(ctx);
  std::memcpy(&s.peer.storage, to, to_length);
  s.peer.length = to_length;
  // Pick ids free in both directions for this peer.
  for (int attempt = 0; attempt < 64 && !s.registered; ++attempt) {
    s.recv_id = static_cast<uint16_t>(ctx.cb.random(ctx));
    s.send_id = static_cast<uint16_t>(s.recv_id + 1);
    // Our send id must not be the receive id of another socket with this peer, or the two
    // connections' ids would overlap. A receive id already taken shows up as a failed
    // registration, and the loop draws again.
    if (find_socket(ctx, to, to_length, s.send_id)) continue;
    register_socket(ctx, s);
  }
  // After 64 failed draws the socket is still idle, so connect may be called again.
  if (!s.registered) return -1;
  init_send_side(s);
  s.phase = Phase::syn_sent;
  queue_control_packet(s, wire::Type::Syn);
  flush(s);
  return 0;
}

long write(Socket& s, const uint8_t* data, size_t length) {
  if (s.phase != Phase::connected || s.close_requested) return -1;
  CallScope scope(*s.ctx);
  return queue_bytes(s, data, length);
}

void close(Socket& s) {
  if (s.close_requested) return;
  CallScope scope(*s.ctx);
  s.close_requested = true;
  s.want_writable = false;
  if (s.phase != Phase::connected) {
    // Nothing was agreed with a peer yet (or it is already gone).
    if (s.phase == Phase::syn_sent && !s.hold_output)
      send_control(*s.ctx, s.peer, wire::Type::Reset, s.send_id, s.seq_nr, s.ack_nr, 0);
    s.phase = Phase::dead;
    s.rto_deadline_us = 0;
    s.destroy_pending = true;
    return;
  }
  // accept_connection sees close_requested once the callback returns, and sends the reset itself.
  if (s.hold_output) return;  // refused inside the accept callback
  // This can fail, leaving fin_queued false; maybe_finish then tries again after later datagrams.
  s.fin_queued = queue_control_packet(s, wire::Type::Fin);
  flush(s);
  maybe_finish(s);
}

void abandon(Socket& s) {
  if (s.phase == Phase::dead) return;
  CallScope scope(*s.ctx);
  s.close_requested = true;
  s.want_writable = false;
  // Leaving the connected phase also drops an ack still owed, since issue_deferred_acks passes
  // over such sockets.
  s.phase = Phase::dead;
  s.rto_deadline_us = 0;
  s.destroy_pending = true;
}

Context& socket_context(Socket& s) { return *s.ctx; }
void* socket_user_data(const Socket& s) { return s.user_data; }
void socket_set_user_data(Socket& s, void* user_data) { s.user_data = user_data; }

// A stored length of 0 marks a socket without a peer; the caller then gets null and a length of 0.
const sockaddr* socket_peer(const Socket& s, socklen_t* length) {
  if (length) *length = s.peer.length;
  return s.peer.length ? s.peer.get() : nullptr;
}

}  // namespace velk::utp
