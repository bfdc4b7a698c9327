// The agent's life: its socket, gathering host and server-reflexive
// candidates, the poll step with its timers, and the queued callbacks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "agent_impl.h"

namespace velk::ice {

namespace {

void random_bytes(void* out, size_t length) {
  auto* p = static_cast<uint8_t*>(out);
  while (length > 0) {
    ssize_t n = getrandom(p, length, 0);
    if (n <= 0) continue;  // interrupted; the kernel's pool does not run dry
    p += n;
    length -= static_cast<size_t>(n);
  }
}

// `n` must be at most 64, the size of `raw`. The table has 64 characters and a byte has 256
// values, so the remainder picks each character from exactly four of them, with no bias; byte 200,
// for example, gives 200 % 64 = 8, which is 'I'.
std::string random_ice_chars(size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint8_t raw[64];
  random_bytes(raw, n);
  std::string s(n, ' ');
  for (size_t i = 0; i < n; ++i) s[i] = kChars[raw[i] % 64];
  return s;
}

std::vector<in_addr> interface_addresses() {
  std::vector<in_addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i && out.size() < kMaxHostCandidates; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    out.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

const char* agent_error_text(AgentError e) {
  switch (e) {
    case AgentError::socket: return "socket";
    case AgentError::bad_state: return "bad state";
    case AgentError::bad_description: return "bad description";
    case AgentError::not_connected: return "not connected";
    case AgentError::send_failed: return "send failed";
  }
  return "unknown";
}

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

stun::TransactionId new_transaction() {
  stun::TransactionId id;
  random_bytes(id.bytes, sizeof id.bytes);
  return id;
}

// Queues the change instead of calling the owner, so `on_state` does not run while the pairs are
// being changed. Setting the current state again queues nothing, which lets `choose_pair` call
// this on every selection.
void Agent::Impl::set_state(AgentState s) {
  if (state == s) return;
  state = s;
  events.push_back({Event::state, s, {}});
}

void Agent::Impl::send_to(const uint8_t* data, size_t length, const sockaddr_in& to) {
  // A full socket buffer loses the datagram, as the network might.
  (void)sendto(fd, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

Agent::Agent(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

Agent::~Agent() {
  flush_sends();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::unique_ptr<Agent>, AgentError> Agent::create(AgentConfig config, AgentCallbacks callbacks, void* user) {
  auto impl = std::make_unique<Impl>();
  // `now` calls `clock_ms` without a test, so it must be set. The default is the steady clock,
  // because deadlines must not jump when the wall clock is adjusted.
  if (!config.clock_ms) {
    config.clock_ms = [] {
      using namespace std::chrono;
      return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
  }
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  bind_to.sin_port = htons(config.local_port);
  // Only a numeric IPv4 address passes; a host name is refused. Parsing comes before the socket is
  // opened, so this return has no descriptor to close.
  if (inet_pton(AF_INET, config.bind_address.c_str(), &bind_to.sin_addr) != 1) return err(AgentError::socket);

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(AgentError::socket);
  // A uTP stream over the path sends its window in bursts of hundreds of
  // datagrams; the default buffers (about 90 datagrams) drop the tail of
  // each burst while the loop is busy elsewhere. The system caps the size.
  int buffer = kSocketBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  socklen_t len = sizeof bind_to;
  // With `local_port` 0 the system picks a port at `bind`, and `getsockname` then writes it back
  // into `bind_to`. The host candidates need that real port.
  if (bind(fd, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&bind_to), &len) != 0) {
    ::close(fd);
    return err(AgentError::socket);
  }
  impl->fd = fd;
  impl->port = ntohs(bind_to.sin_port);
  impl->cfg = std::move(config);
  impl->cb = callbacks;
  impl->user = user;
  impl->controlling = impl->cfg.controlling;
  random_bytes(&impl->tiebreaker, sizeof impl->tiebreaker);
  impl->ufrag = random_ice_chars(8);
  impl->pwd = random_ice_chars(24);
  return std::unique_ptr<Agent>(new Agent(std::move(impl)));
}

// Runs once per agent. Host candidates are only queued as events here; the next `poll` delivers
// them and carries the STUN exchange on.
Result<void, AgentError> Agent::gather() {
  Impl& a = *impl_;
  if (a.gathering != Impl::Gathering::idle) return err(AgentError::bad_state);
  a.gathering = Impl::Gathering::running;
  if (a.state == AgentState::none) a.set_state(AgentState::gathering);
  uint64_t now = a.now();
  a.gathering_deadline_ms = now + a.cfg.gathering_timeout_ms;

  std::vector<in_addr> addresses;
  in_addr bound{};
  inet_pton(AF_INET, a.cfg.bind_address.c_str(), &bound);
  // A socket bound to one address receives on that one alone, so it is the sole host candidate.
  // With the wildcard address the usable interfaces give one each, and loopback stands in when
  // there is none, so the list does not end up empty.
  if (bound.s_addr != htonl(INADDR_ANY)) {
    addresses.push_back(bound);
  } else {
    addresses = interface_addresses();
    if (addresses.empty()) addresses.push_back(in_addr{htonl(INADDR_LOOPBACK)});
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    Candidate c;
    c.foundation = std::to_string(i + 1);
    c.type = CandidateType::host;
    c.priority = candidate_priority(CandidateType::host, static_cast<uint16_t>(65535 - i));
    c.address.sin_family = AF_INET;
    c.address.sin_addr = addresses[i];
    c.address.sin_port = htons(a.port);
    a.local.push_back(c);
    a.events.push_back({Event::candidate, AgentState::none, "a=" + format_candidate(c)});
  }
  // Without a STUN host `resolution` stays null, which `run_gathering` takes as nothing to wait
  // for, and it finishes on the next poll.
  if (!a.cfg.stun_host.empty()) a.resolution = resolve_ipv4(a.cfg.stun_host);
  return {};
}

// Takes one step per call and does not block: wait for the name to resolve, send the request, then
// repeat it until an answer or the deadline ends gathering. A failed lookup or a timeout just
// leaves the agent with its host candidates.
void Agent::Impl::run_gathering(uint64_t now) {
  if (gathering != Gathering::running) return;
  if (now >= gathering_deadline_ms || !resolution) {
    finish_gathering();
    return;
  }
  if (!stun_resolved) {
    // `ok` and `address` may be read only after `done` was seen as true. The acquire load makes
    // what was written before a matching release store visible here.
    if (!resolution->done.load(std::memory_order_acquire)) return;
    if (!resolution->ok) {
      finish_gathering();
      return;
    }
    stun_resolved = true;
    stun_server.sin_family = AF_INET;
    stun_server.sin_addr = resolution->address;
    stun_server.sin_port = htons(cfg.stun_port);
    // All retransmissions share this transaction, so a late answer to an earlier copy still
    // matches in `on_datagram`.
    stun_transaction = new_transaction();
    stun_next_ms = now;
  }
  if (now >= stun_next_ms) {
    uint8_t buf[stun::kHeaderSize + 8];
    stun::Writer w(buf, sizeof buf, stun::kMethodBinding, stun::kClassRequest, stun_transaction);
    w.add_fingerprint();
    send_to(buf, w.finish(), stun_server);
    // The wait doubles up to 2000 ms: starting from 500, requests leave at 0, 500, 1500, 3500 and
    // 5500 ms, and then every 2000 ms until the deadline.
    stun_next_ms = now + stun_rto_ms;
    stun_rto_ms = std::min<uint64_t>(stun_rto_ms * 2, 2'000);
  }
}

// `on_datagram` has already matched the transaction and the server's address. No credentials are
// shared with this server, so there is no integrity to check, and the fingerprint is checked only
// when present. An answer turned away here leaves gathering running, so a later one can still
// succeed.
void Agent::Impl::on_stun_server_answer(const stun::Message& m, const uint8_t* data, size_t length) {
  if (gathering != Gathering::running || m.cls != stun::kClassSuccess || !m.xor_mapped) return;
  if (m.fingerprint_at && !stun::check_fingerprint(data, length, m)) return;
  if (m.xor_mapped->ss_family != AF_INET) return;
  const auto& mapped = reinterpret_cast<const sockaddr_in&>(*m.xor_mapped);
  bool redundant = std::any_of(local.begin(), local.end(),
                               [&](const Candidate& c) { return same_endpoint(c.address, mapped); });
  if (!redundant) {
    Candidate c;
    c.foundation = "s1";
    c.type = CandidateType::srflx;
    c.priority = candidate_priority(CandidateType::srflx, 65535);
    c.address = mapped;
    if (!local.empty()) c.related = local.front().address;
    local.push_back(c);
    events.push_back({Event::candidate, AgentState::none, "a=" + format_candidate(c)});
  }
  finish_gathering();
}

void Agent::Impl::finish_gathering() {
  gathering = Gathering::done;
  resolution.reset();
  events.push_back({Event::gathering_done, AgentState::none, {}});
}

std::string Agent::local_description() const {
  Description d{impl_->ufrag, impl_->pwd, impl_->local};
  return format_description(d);
}

// Accepted once. A text that does not parse changes nothing, so the caller may try again.
Result<void, AgentError> Agent::set_remote_description(std::string_view text) {
  Impl& a = *impl_;
  if (a.have_remote) return err(AgentError::bad_state);
  auto d = parse_description(text);
  if (!d) return err(AgentError::bad_description);
  a.have_remote = true;
  a.remote_ufrag = d->ufrag;
  a.remote_pwd = d->pwd;
  for (const Candidate& c : d->candidates) a.add_remote(c);
  uint64_t now = a.now();
  a.next_check_ms = now;
  a.connect_deadline_ms = now + a.cfg.connect_timeout_ms;
  if (a.state == AgentState::none || a.state == AgentState::gathering) a.set_state(AgentState::connecting);
  return {};
}

// Goes straight to the socket, past the `send_later` queue, so it can overtake datagrams still
// waiting there. A full socket buffer is reported as `send_failed`, not waited for.
Result<void, AgentError> Agent::send(const uint8_t* data, size_t length) {
  Impl& a = *impl_;
  if ((a.state != AgentState::connected && a.state != AgentState::completed) || a.selected < 0)
    return err(AgentError::not_connected);
  const sockaddr_in& to = a.pairs[static_cast<size_t>(a.selected)].remote.address;
  ssize_t n = sendto(a.fd, data, length, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (n != static_cast<ssize_t>(length)) return err(AgentError::send_failed);
  return {};
}

// Copies the datagram, so the caller's buffer is free again on return. Success means queued, not
// sent: a batch leaves when its 32nd slot fills, or else when the owner calls `flush_sends`, as
// `poll` does not.
Result<void, AgentError> Agent::send_later(const uint8_t* data, size_t length) {
  Impl& a = *impl_;
  if ((a.state != AgentState::connected && a.state != AgentState::completed) || a.selected < 0)
    return err(AgentError::not_connected);
  if (length > kMaxDatagram) return send(data, length);
  SendBatch& tx = *a.tx;
  const int i = tx.count++;
  std::memcpy(tx.data[i], data, length);
  tx.to[i] = a.pairs[static_cast<size_t>(a.selected)].remote.address;
  point_message(tx.msgs[i], tx.iov[i], tx.data[i], length, tx.to[i]);
  if (tx.count == kSendBatch) flush_sends();
  return {};
}

void Agent::flush_sends() {
  Impl& a = *impl_;
  SendBatch& tx = *a.tx;
  for (int done = 0; done < tx.count;) {
    // `sendmmsg` may take only part of the batch, and reports an error only when the first message
    // fails. With 10 queued and 6 taken, the next call starts at the seventh; an error there skips
    // that one alone and the rest still get their try.
    int n = sendmmsg(a.fd, tx.msgs + done, static_cast<unsigned>(tx.count - done), MSG_DONTWAIT);
    if (n > 0) {
      done += n;
    } else if (n == 0 || errno != EINTR) {
      ++done;  // the socket refused this one: lost, as the network might
    }
  }
  tx.count = 0;
}

AgentState Agent::state() const { return impl_->state; }
bool Agent::controlling() const { return impl_->controlling; }
int Agent::descriptor() const { return impl_->fd; }

// Empties the queue and gives up the socket without closing it, so closing it becomes the caller's
// task.
void Agent::forget_descriptor() {
  impl_->tx->count = 0;
  impl_->fd = -1;
}

std::optional<SelectedPair> Agent::selected() const {
  const Impl& a = *impl_;
  if (a.selected < 0) return std::nullopt;
  const Pair& p = a.pairs[static_cast<size_t>(a.selected)];
  SelectedPair out;
  out.remote = p.remote;
  // Our side of the pair is the candidate the peer saw us as; a mapping we
  // never offered is a peer-reflexive one.
  auto it = std::find_if(a.local.begin(), a.local.end(),
                         [&](const Candidate& c) { return same_endpoint(c.address, p.mapped); });
  if (it != a.local.end()) {
    out.local = *it;
  } else {
    out.local.foundation = "p1";
    out.local.type = CandidateType::prflx;
    out.local.priority = candidate_priority(CandidateType::prflx, 65535);
    out.local.address = p.mapped;
  }
  return out;
}

// Waiting events give 0, so that the next `poll` delivers them without delay. Otherwise the
// nearest deadline counts: at 1000, with a STUN retransmission due at 1350 and the gathering
// deadline at 6000, the result is 350.
uint64_t Agent::next_timeout_ms() const {
  const Impl& a = *impl_;
  if (!a.events.empty()) return 0;
  uint64_t now = a.now();
  uint64_t due = now + kIdleTimeoutMs;
  if (a.gathering == Impl::Gathering::running) {
    due = std::min(due, a.gathering_deadline_ms);
    // The resolver cannot wake the loop: look again soon.
    due = std::min(due, a.stun_resolved ? a.stun_next_ms : now + 20);
  }
  due = std::min(due, a.next_check_due());
  return due > now ? due - now : 0;
}

// Receives first, so that answers already in the socket count before `run_checks` resends or fails
// a pair. Events go out last, when the state is settled for this step.
void Agent::poll() {
  Impl& a = *impl_;
  ReceiveBatch& rx = *a.rx;
  // Bounded, so that a flood cannot hold the caller's loop.
  for (int budget = 0; budget < kMaxDatagramsPerPoll;) {
    for (int i = 0; i < kReceiveBatch; ++i) point_message(rx.msgs[i], rx.iov[i], rx.data[i], kMaxDatagram, rx.from[i]);
    int got = recvmmsg(a.fd, rx.msgs, kReceiveBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // Errors use up budget too, so a socket that keeps failing cannot keep the loop going.
      ++budget;  // EINTR, or an ICMP error for an earlier send: nothing to do
      continue;
    }
    for (int i = 0; i < got; ++i) {
      const msghdr& h = rx.msgs[i].msg_hdr;
      // A truncated datagram was longer than `kMaxDatagram` and lost its tail, so it is dropped
      // whole.
      if ((h.msg_flags & MSG_TRUNC) || rx.from[i].sin_family != AF_INET) continue;
      a.on_datagram(rx.data[i], rx.msgs[i].msg_len, rx.from[i]);
    }
    budget += got;
    if (got < kReceiveBatch) break;
  }

  uint64_t now = a.now();
  a.run_gathering(now);
  a.run_checks(now);

  a.deliver_events();
}

// STUN messages do not reach `on_recv`. An answer goes to gathering only when transaction and
// server address both match; `stun_resolved` is tested first, as until then both hold their
// defaults. Other answers belong to checks, and indications are dropped, as they ask for no reply.
void Agent::Impl::on_datagram(uint8_t* buf, size_t length, const sockaddr_in& from) {
  if (stun::looks_like_stun(buf, length)) {
    auto m = stun::parse(buf, length);
    if (!m || m->method != stun::kMethodBinding) return;
    if (m->cls == stun::kClassRequest) {
      on_request(*m, buf, length, from);
    } else if ((m->cls == stun::kClassSuccess || m->cls == stun::kClassError) && gathering == Gathering::running &&
               stun_resolved && m->transaction == stun_transaction && same_endpoint(from, stun_server)) {
      on_stun_server_answer(*m, buf, length);
    } else if (m->cls != stun::kClassIndication) {
      on_check_answer(*m, buf, length, from);
    }
    return;
  }
  // Application data only from a peer address we know.
  if (!pair_for(from) || !cb.on_recv) return;
  // Announce state first, so the owner knows the path before its data.
  deliver_events();
  cb.on_recv(*self, buf, length, user);
}

// An event leaves the queue before its callback runs, so a callback may call the agent and queue
// more; the loop then delivers those too.
void Agent::Impl::deliver_events() {
  while (!events.empty()) {
    Event e = std::move(events.front());
    events.pop_front();
    if (e.kind == Event::state && cb.on_state) cb.on_state(*self, e.new_state, user);
    if (e.kind == Event::candidate && cb.on_candidate) cb.on_candidate(*self, e.line, user);
    if (e.kind == Event::gathering_done && cb.on_gathering_done) cb.on_gathering_done(*self, user);
  }
}

}  // namespace velk::ice
