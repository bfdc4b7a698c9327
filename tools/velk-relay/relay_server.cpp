#include "relay_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "velk/core/net/handshake_format.h"

using namespace velk_relay;

namespace {

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

bool all_zero(const uint8_t* id) {
  return std::all_of(id, id + kIdSize, [](uint8_t b) { return b == 0; });
}

// A splice keeps at most this much unsent toward a slow side before it stops
// reading the fast one.
constexpr size_t kSpliceBacklog = 1u << 20;
// What a socket may send before it is spliced.
constexpr size_t kMaxBuffered = 64u * 1024u;

}  // namespace

velk_relay_server::~velk_relay_server() {
  for (auto& p : peers_) {
    if (p->fd >= 0) ::close(p->fd);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool velk_relay_server::listen(const std::string& endpoint) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) {
    fprintf(stderr, "velk-relay: expected HOST:PORT, got '%s'\n", endpoint.c_str());
    return false;
  }
  std::string host = endpoint.substr(0, colon);
  char* end = nullptr;
  unsigned long port = strtoul(endpoint.c_str() + colon + 1, &end, 10);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (*end != '\0' || end == endpoint.c_str() + colon + 1 || port > 65535 ||
      inet_pton(AF_INET, host.c_str(), &local.sin_addr) != 1) {
    fprintf(stderr, "velk-relay: '%s' is not an IPv4 address and port\n", endpoint.c_str());
    return false;
  }
  local.sin_port = htons(static_cast<uint16_t>(port));
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listen_fd_, 64) != 0) {
    fprintf(stderr, "velk-relay: cannot listen on %s: %s\n", endpoint.c_str(), strerror(errno));
    return false;
  }
  set_nonblocking(listen_fd_);
  socklen_t size = sizeof local;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&local), &size);
  port_ = ntohs(local.sin_port);
  return true;
}

size_t velk_relay_server::controls() const {
  return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(),
                                           [](const auto& p) { return p->kind == role::control && !p->dead; }));
}

size_t velk_relay_server::spliced_pairs() const {
  return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(),
                                           [](const auto& p) { return p->kind == role::spliced && !p->dead; })) /
         2;
}

void velk_relay_server::run() {
  while (!stopping_) run_once(200);
}

void velk_relay_server::run_once(int timeout_ms) {
  std::vector<pollfd> fds;
  fds.push_back({listen_fd_, POLLIN, 0});
  for (auto& p : peers_) {
    short events = 0;
    // A spliced side is read only while its partner is not backed up.
    bool backed_up = p->kind == role::spliced && p->partner != nullptr && p->partner->out.size() > kSpliceBacklog;
    if (!p->closing && !backed_up) events |= POLLIN;
    if (!p->out.empty()) events |= POLLOUT;
    fds.push_back({p->fd, events, 0});
  }
  int n = ::poll(fds.data(), fds.size(), timeout_ms);
  if (n > 0) {
    if (fds[0].revents & POLLIN) accept_all();
    // Peers accepted this round sit past the end of fds.
    size_t count = fds.size() - 1;
    for (size_t i = 0; i < count; ++i) {
      peer* p = peers_[i].get();
      short ready = fds[i + 1].revents;
      if (p->dead || ready == 0) continue;
      if (ready & POLLOUT) flush(p);
      if (!p->dead && (ready & (POLLIN | POLLHUP | POLLERR))) on_readable(p);
    }
  }
  timers(now_ms());
  reap();
}

void velk_relay_server::accept_all() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        perror("velk-relay: accept");
      }
      return;
    }
    set_nonblocking(fd);
    // Spliced links carry the cores' frames as they come; Nagle's delay on
    // the relay's side would stall each small frame behind a delayed ack.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto p = std::make_unique<peer>();
    p->fd = fd;
    p->since_ms = now_ms();
    peers_.push_back(std::move(p));
  }
}

void velk_relay_server::on_readable(peer* p) {
  uint8_t chunk[65536];
  ssize_t n = ::recv(p->fd, chunk, sizeof chunk, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // A spliced side's end ends its partner once the partner has written
    // what it still holds.
    if (p->kind == role::spliced && p->partner != nullptr) {
      p->partner->closing = true;
      p->partner->partner = nullptr;
      if (p->partner->out.empty()) kill(p->partner);
    }
    kill(p);
    return;
  }
  if (p->kind == role::spliced) {
    if (p->partner != nullptr) send(p->partner, chunk, static_cast<size_t>(n));
    return;
  }
  // A control connection has nothing more to say after its hello.
  if (p->kind == role::control) return;
  p->in.insert(p->in.end(), chunk, chunk + n);
  // A dialler says nothing more before its peer answers; one that floods
  // the relay while it waits is dropped.
  if (p->in.size() > kMaxBuffered) return kill(p);
  if (p->kind == role::unknown) on_hello(p);
}

void velk_relay_server::on_hello(peer* p) {
  if (p->in.size() < 3) return;
  if (p->in[0] != kMagic0 || p->in[1] != kMagic1) return kill(p);
  uint8_t type = p->in[2];
  if (type == kTypeControl) {
    if (p->in.size() < kControlHelloSize) return;
    p->kind = role::control;
    std::memcpy(p->uid.data(), &p->in[kControlHelloUid], kIdSize);
    std::memcpy(p->host.data(), &p->in[kControlHelloHost], kIdSize);
    p->in.clear();
    if (getrandom(p->session.data(), p->session.size(), 0) != static_cast<ssize_t>(p->session.size())) return kill(p);
    send(p, p->session.data(), p->session.size());
    p->since_ms = now_ms();
    // A dialler that arrived before this registration is served now.
    for (peer* d : waiting_) {
      if (!d->dead && control_for(d->uid.data(), d->host.data()) == p) send(p, &kPeerWaiting, 1);
    }
    return;
  }
  if (type == kTypeSession) {
    if (p->in.size() < kSessionHelloSize) return;
    p->kind = role::session;
    std::memcpy(p->session.data(), &p->in[kSessionHelloId], kSessionIdSize);
    p->in.erase(p->in.begin(), p->in.begin() + kSessionHelloSize);
    return pair_session(p);
  }
  if ((type >> 4) == velk_c2c::kVersion) {
    if (p->in.size() < velk_c2c::kHelloSize) return;
    p->kind = role::dialler;
    std::memcpy(p->uid.data(), &p->in[velk_c2c::kHelloServerUid], kIdSize);
    std::memcpy(p->host.data(), &p->in[velk_c2c::kHelloServerHost], kIdSize);
    return route_dialler(p);
  }
  kill(p);
}

velk_relay_server::peer* velk_relay_server::control_for(const uint8_t* uid, const uint8_t* host) {
  // The newest registration wins: an older one may be a core that vanished
  // without closing its socket.
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
    peer* c = it->get();
    if (c->dead || c->kind != role::control || std::memcmp(c->uid.data(), uid, kIdSize) != 0) continue;
    if (all_zero(host) || std::memcmp(c->host.data(), host, kIdSize) == 0) return c;
  }
  return nullptr;
}

void velk_relay_server::route_dialler(peer* p) {
  peer* control = control_for(p->uid.data(), p->host.data());
  if (control == nullptr) return kill(p);  // nobody of that uid and host is registered
  p->since_ms = now_ms();
  std::memcpy(p->session.data(), control->session.data(), kSessionIdSize);
  waiting_.push_back(p);
  send(control, &kPeerWaiting, 1);
}

void velk_relay_server::pair_session(peer* p) {
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    peer* d = *it;
    if (d->dead || std::memcmp(d->session.data(), p->session.data(), kSessionIdSize) != 0) continue;
    waiting_.erase(it);
    d->kind = p->kind = role::spliced;
    d->partner = p;
    p->partner = d;
    // The dialler's hello (and anything after it) goes first; bytes the
    // session side sent behind its own hello go to the dialler.
    send(p, d->in.data(), d->in.size());
    d->in.clear();
    if (!p->in.empty()) send(d, p->in.data(), p->in.size());
    p->in.clear();
    return;
  }
  kill(p);  // nobody waits for this session
}

void velk_relay_server::send(peer* p, const uint8_t* bytes, size_t length) {
  if (p->dead || length == 0) return;
  p->out.insert(p->out.end(), bytes, bytes + length);
  flush(p);
}

void velk_relay_server::flush(peer* p) {
  while (!p->out.empty()) {
    ssize_t n = ::send(p->fd, p->out.data(), p->out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      p->out.erase(p->out.begin(), p->out.begin() + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (p->partner != nullptr) {
      p->partner->closing = true;
      p->partner->partner = nullptr;
      if (p->partner->out.empty()) kill(p->partner);
    }
    return kill(p);
  }
  if (p->closing) kill(p);
}

void velk_relay_server::kill(peer* p) {
  if (p->dead) return;
  p->dead = true;
  ::close(p->fd);
  p->fd = -1;
  if (p->partner != nullptr) p->partner->partner = nullptr;
}

void velk_relay_server::timers(uint64_t now) {
  for (auto& p : peers_) {
    if (p->dead) continue;
    if (p->kind == role::control && now - p->since_ms >= options_.keepalive_ms) {
      p->since_ms = now;
      send(p.get(), &kKeepAlive, 1);
    } else if (p->kind == role::dialler && now - p->since_ms >= options_.dialler_wait_ms) {
      kill(p.get());
    }
  }
}

void velk_relay_server::reap() {
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](peer* p) { return p->dead; }), waiting_.end());
  peers_.erase(std::remove_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->dead; }), peers_.end());
}
