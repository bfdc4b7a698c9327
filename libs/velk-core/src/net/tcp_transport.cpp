// The TCP transport of the pool: the listen socket, outgoing connects, reads,
// writes and blocked output, driven by the loop's poll set.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "dh.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/identity/identity_db.h"
#include "velk/core/identity_service.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/identity_link_bound.h"
#include "velk/core/net/own_address.h"
#include "velk/core/platform.h"

namespace {

void set_socket_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
}

// Every frame is written whole at once; holding a small one back for the
// peer's delayed acknowledgement would only add latency to each message.
void set_no_delay(int fd) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace

namespace {

int write_now(velk_connection* conn, const uint8_t* bytes, size_t length) {
  size_t written = 0;
  while (written < length) {
    ssize_t n = ::send(conn->fd, bytes + written, length - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    return -1;
  }
  return static_cast<int>(written);
}

}  // namespace

// A running link's frames wait for the end of the loop turn, so that all of a
// turn's frames leave in one system call; the handshake's go at once.
int velk_tcp_write(velk_connection* conn, const uint8_t* bytes, size_t length) {
  if (conn->output_blocked) return 0;
  if (conn->protocol_state != VELK_PS_VELK_RUNNING) return write_now(conn, bytes, length);
  conn->corked.insert(conn->corked.end(), bytes, bytes + length);
  return static_cast<int>(length);
}

int velk_tcp_pool::write_corked(velk_connection* conn) {
  if (conn->corked.empty() || conn->fd < 0) return 0;
  const bool writable_due = std::exchange(conn->writable_due, false);
  int taken = write_now(conn, conn->corked.data(), conn->corked.size());
  if (taken < 0) {
    conn->corked.clear();
    return -1;
  }
  const bool all_taken = static_cast<size_t>(taken) == conn->corked.size();
  if (!all_taken) {
    // The tail waits as pending output, counted out again once it is written.
    size_t rest = conn->corked.size() - static_cast<size_t>(taken);
    conn->pending.insert(conn->pending.end(), conn->corked.begin() + taken, conn->corked.end());
    conn->bytes_out -= static_cast<uint32_t>(rest);
    conn->output_blocked = true;
  }
  conn->corked.clear();
  if (all_taken && writable_due && conn->context_state == VELK_CTX_CONNECTED) velk_core_signal_writable(core_, conn);
  return 0;
}

void velk_tcp_pool::flush_output() {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || write_corked(&c) == 0) continue;
    // Its frames were reported sent: the link goes at once, and the apps
    // hear of it as of any other lost link.
    velk_log("Connection lost: write failed: %s, closing connection %d", strerror(errno), i);
    close(&c);
  }
}

void velk_tcp_pool::open_connection(velk_connection* conn, uint32_t address, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("socket() returns error:");
    exit(1);
  }
  set_socket_nonblocking(fd);
  set_no_delay(fd);
  conn->fd = fd;
  conn->send = velk_tcp_write;
  conn->remote_address = address;
  conn->remote_port = port;
  // A dial on its way is this core's own, never an incoming link to evict.
  conn->outgoing = !conn->relay_session;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = address;
  to.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    transport_event(conn, conn->relay_session ? 4 : 0);
  } else if (errno == EINPROGRESS) {
    conn->transport_state = VELK_TS_CONNECTING;
  } else {
    // Left "in_making": the setup timeout frees the slot.
    perror("Unhandled connect() errno");
  }
}

bool velk_tcp_pool::unfinished_incoming(const velk_connection& c) {
  // Relay sessions count from the moment they are opened, still connecting
  // to the relay included.
  return c.context_state == VELK_CTX_IN_MAKING && !c.outgoing && c.protocol_state != VELK_PS_VELK_RUNNING;
}

int velk_tcp_pool::count_unfinished(const std::function<bool(const velk_connection&)>& of_source) const {
  int n = 0;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    if (unfinished_incoming(slots_[i]) && of_source(slots_[i])) ++n;
  }
  return n;
}

velk_connection* velk_tcp_pool::oldest_unfinished(const std::function<bool(const velk_connection&)>& of_source) {
  velk_connection* oldest = nullptr;
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (!unfinished_incoming(c) || (c.relay_session && !relay_session_joined(c)) || !of_source(c)) continue;
    // Slots are reused, so equal start times are told apart by the counter.
    if (oldest == nullptr || c.created < oldest->created || (c.created == oldest->created && c.cid < oldest->cid)) {
      oldest = &c;
    }
  }
  return oldest;
}

bool velk_tcp_pool::evict_oldest_unfinished() {
  velk_connection* oldest = oldest_unfinished([](const velk_connection&) { return true; });
  if (oldest == nullptr) return false;
  if (eviction_log_.should_log()) {
    velk_log("Connection pool full: closing the oldest unfinished incoming connection %d (#%llu)", index_of(oldest),
             static_cast<unsigned long long>(eviction_log_.count()));
  }
  close(oldest);
  return true;
}

bool velk_tcp_pool::room_for_incoming() {
  int free = 0;
  for (int i = 0; i < kVelkPoolSize; ++i) free += slots_[i].context_state == VELK_CTX_FREE ? 1 : 0;
  return free > kVelkOutgoingReserve || evict_oldest_unfinished() || give_up_running_link();
}

bool velk_tcp_pool::give_up_running_link() {
  // Every slot holds a running link: a contact's link still finds one, at
  // the cost of a spare link of the identity that holds the most.
  velk_connection* given = velk_link_to_give_up(*this);
  if (given == nullptr) return false;
  if (eviction_log_.should_log()) {
    velk_log("Connection pool full: closing the oldest link %d of the identity holding the most (#%llu)",
             index_of(given), static_cast<unsigned long long>(eviction_log_.count()));
  }
  close(given);
  return true;
}

velk_tcp_pool::accept_result velk_tcp_pool::accept(int fd, uint32_t address, uint16_t port) {
  // A relay's sessions come from its address too; they have a quota of their own.
  int unfinished = count_unfinished(
      [address](const velk_connection& c) { return !c.relay_session && c.remote_address == address; });
  if (unfinished >= kVelkMaxUnfinishedPerSource) {
    if (source_limit_log_.should_log()) {
      const uint8_t* ip = reinterpret_cast<const uint8_t*>(&address);
      velk_log("Too many unfinished connections from %u.%u.%u.%u, closing the new one (#%llu)", ip[0], ip[1], ip[2],
               ip[3], static_cast<unsigned long long>(source_limit_log_.count()));
    }
    return accept_result::source_limit;
  }
  static const uint8_t unknown[32] = {};
  if (!room_for_incoming()) return accept_result::pool_full;
  velk_connection* conn = init_connection(unknown, unknown);
  if (conn == nullptr) return accept_result::pool_full;
  conn->fd = fd;
  conn->send = velk_tcp_write;
  conn->remote_address = address;
  conn->remote_port = port;
  transport_event(conn, 2);
  return accept_result::accepted;
}

int velk_tcp_pool::connect_address(const uint8_t* luid, const uint8_t* ruid, const uint8_t* rhid, uint32_t address,
                                   uint16_t port) {
  velk_identity_db* ids = identities();
  if (velk_identity_find(ids, luid) == nullptr || velk_identity_find(ids, ruid) == nullptr) {
    velk_log("Cannot connect: identity not found");
    return 1;
  }
  if (!velk_identity_may_link(ids, luid, ruid)) {
    velk_log("Cannot connect: remote identity is not a contact of the local identity");
    return 1;
  }
  if (rhid != nullptr) {
    velk_connection* found = find(luid, ruid, rhid);
    if (found != nullptr && found->context_state != VELK_CTX_CLOSING) return 0;
  } else if (exists(luid, ruid)) {
    return 0;
  }
  velk_connection* conn = init_connection(luid, ruid);
  if (conn == nullptr) return 0;
  if (rhid != nullptr) std::memcpy(conn->rhid.data(), rhid, 32);
  open_connection(conn, address, port);
  return 0;
}

void velk_tcp_pool::connect_finished(velk_connection* conn) {
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  if (error != 0) {
    velk_log("velk connection connect() failed: %s", strerror(error));
    ::close(conn->fd);
    conn->fd = -1;
    velk_log("Connect fail... ");
    transport_event(conn, 1);
    return;
  }
  transport_event(conn, conn->relay_session ? 4 : 0);
}

void velk_tcp_pool::read_socket(velk_connection* conn) {
  uint32_t space = rx_free(conn);
  if (space == 0) return;
  uint8_t chunk[65536];
  size_t want = space < sizeof chunk ? space : sizeof chunk;
  ssize_t n = ::recv(conn->fd, chunk, want, 0);
  if (n > 0) {
    velk_app_server* apps = core_->services.apps.get();
    apps->output_backpressure();  // raised earlier, not by this input
    feed_rx(conn, chunk, static_cast<int>(n));
    if (conn->context_state != VELK_CTX_FREE) velk_core_process_data(conn);
    // This input filled an app's queue: only this connection waits for the
    // apps to drain, the others feed apps that still read.
    if (apps->output_backpressure() && conn->context_state != VELK_CTX_FREE) read_paused_[index_of(conn)] = true;
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  own_dial_closed_by_peer(conn);
  ::close(conn->fd);
  conn->fd = -1;
  transport_event(conn, 1);
}

namespace {

// Output still going to the relay: the outgoing swap has not happened yet.
bool relay_tail_pending(const velk_connection& c) { return c.upgraded_utp == nullptr && !c.pending.empty(); }

}  // namespace

bool velk_tcp_pool::reads_paused() const {
  for (bool paused : read_paused_) {
    if (paused) return true;
  }
  return false;
}

void velk_tcp_pool::collect(velk_poll_set& set) {
  velk_app_server* apps = core_->services.apps.get();
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.context_state == VELK_CTX_CLOSING) {
      read_paused_[i] = false;
      continue;
    }
    if (c.fd < 0) continue;
    // A relay connection moved onto uTP keeps its relay descriptor unread;
    // only the tail of its last relay frame may still be written there.
    if (c.transport_kind == VELK_TRANSPORT_UTP) {
      if (relay_tail_pending(c)) set.add(c.fd, POLLOUT);
      continue;
    }
    if (c.transport_state == VELK_TS_CONNECTING) {
      set.add(c.fd, POLLOUT);
      continue;
    }
    if (c.output_blocked || !c.pending.empty()) {
      set.add(c.fd, POLLOUT);
      if (!read_paused_[i] && !apps->peer_share_full(i) && rx_free(&c) > 0) set.add(c.fd, POLLIN);
      continue;
    }
    // A peer whose frames fill its share of the apps' queues waits for them.
    if (read_paused_[i] || apps->peer_share_full(i)) continue;
    if (rx_free(&c) > 0) {
      set.add(c.fd, POLLIN);
    } else if (ring_full_log_.should_log()) {
      velk_log("connection pool[%d] RX ring full (luid %02x%02x.. ruid %02x%02x..) — fd %d off the select set until "
               "it drains (%u)",
               i, c.luid[0], c.luid[1], c.ruid[0], c.ruid[1], c.fd, static_cast<unsigned>(ring_full_log_.count()));
    }
  }
}

void velk_tcp_pool::serve(const velk_poll_set& set) {
  const uint64_t started = velk_clock_monotonic_ms();
  const int first = first_served_;
  first_served_ = 0;
  bool deferred = false;
  for (int n = 0; n < kVelkPoolSize; ++n) {
    const int i = (first + n) % kVelkPoolSize;
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.fd < 0) continue;
    if (c.transport_kind == VELK_TRANSPORT_UTP) {
      if (relay_tail_pending(c) && set.writable(c.fd) && flush_pending(&c) < 0) close(&c);
      continue;
    }
    short ready = set.ready(c.fd);
    if (ready == 0) continue;
    if (c.transport_state == VELK_TS_CONNECTING) {
      if (ready & (POLLOUT | POLLERR | POLLHUP)) connect_finished(&c);
      continue;
    }
    if ((c.output_blocked || !c.pending.empty()) && set.writable(c.fd)) {
      if (flush_pending(&c) < 0) {
        close(&c);
        continue;
      }
    }
    if (read_paused_[i] || core_->services.apps->peer_share_full(i) || !set.readable(c.fd)) continue;
    // Each handshake step may cost an exponentiation: past the turn's budget
    // the rest keep their input in the socket for the next turn, which
    // starts with them.
    if (c.protocol_state != VELK_PS_VELK_RUNNING &&
        velk_clock_monotonic_ms() - started >= kVelkHandshakeTurnBudgetMs) {
      if (!deferred) first_served_ = i;
      deferred = true;
      continue;
    }
    read_socket(&c);
  }
  // After the turn's replies have gone: the next hello finds its key ready.
  dh_spare_->refill(now());
}

std::string velk_tcp_pool::describe(int fd) const {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    const velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.fd != fd) continue;
    char text[160];
    snprintf(text, sizeof text, "connection pool[%d] (luid %02x%02x.. ruid %02x%02x.. state %d proto %d%s rb_free %d)", i,
             c.luid[0], c.luid[1], c.ruid[0], c.ruid[1], static_cast<int>(c.context_state),
             static_cast<int>(c.protocol_state), c.contact_request ? " contact-req" : "", static_cast<int>(rx_free(&c)));
    return text;
  }
  return {};
}

bool velk_tcp_pool::descriptor_closed(int fd) {
  for (int i = 0; i < kVelkPoolSize; ++i) {
    velk_connection& c = slots_[i];
    if (c.context_state == VELK_CTX_FREE || c.fd != fd) continue;
    velk_log("connection pool[%d] sockfd=%d was closed behind its back (state=%d transport=%d) — closing the link",
             i, fd, static_cast<int>(c.context_state), static_cast<int>(c.transport_state));
    c.fd = -1;  // the number is no longer this link's to write or close
    close(&c);
    return true;
  }
  return false;
}

velk_tcp_listen_socket::~velk_tcp_listen_socket() {
  if (fd_ >= 0) ::close(fd_);
}

void velk_tcp_listen_socket::open(uint16_t port, bool any_port, bool or_free) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) {
    perror("server socket creation");
    exit(1);
  }
  int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  set_socket_nonblocking(fd_);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = htons(any_port ? 0 : port);
  int bound = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  if (bound != 0 && !any_port && or_free && errno == EADDRINUSE) {
    velk_log("Port %d is taken; listening at a free one instead", port);
    any_port = true;
    local.sin_port = 0;
    bound = bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  if (bound != 0) {
    perror("ERROR on binding velk server socket");
    printf("setup_velk_server: Trying to bind port %d failed.\n", any_port ? 0 : port);
    exit(1);
  }
  if (any_port) {
    socklen_t size = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size);
    velk_core_set_port(core_, ntohs(local.sin_port));
    printf("Node port %d\n", ntohs(local.sin_port));
    fflush(stdout);
  }
  if (listen(fd_, 64) != 0) perror("listen()");
}

void velk_tcp_listen_socket::collect(velk_poll_set& set) {
  if (backoff_.ready()) set.add(fd_, POLLIN);
}

void velk_tcp_listen_socket::serve(const velk_poll_set& set) {
  if (fd_ < 0 || !set.readable(fd_)) return;
  sockaddr_in from{};
  socklen_t size = sizeof from;
  int fd = ::accept(fd_, reinterpret_cast<sockaddr*>(&from), &size);
  if (fd < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) return;
    // Out of descriptors or memory, a peer that reset: logged, and the core
    // goes on serving everything else rather than ending.
    backoff_.failed(err);
    if (accept_errors_.should_log()) {
      velk_log("on accept: %s (#%llu)", strerror(err), static_cast<unsigned long long>(accept_errors_.count()));
    }
    return;
  }
  backoff_.accepted();
  set_socket_nonblocking(fd);
  set_no_delay(fd);
  switch (pool_->accept(fd, from.sin_addr.s_addr, ntohs(from.sin_port))) {
    case velk_tcp_pool::accept_result::accepted:
      break;
    case velk_tcp_pool::accept_result::source_limit:
      ::close(fd);
      break;
    case velk_tcp_pool::accept_result::pool_full:
      printf("No new Velk connections can be accepted!\n");
      ::close(fd);
      break;
  }
}

std::string velk_tcp_listen_socket::describe(int fd) const {
  return fd >= 0 && fd == fd_ ? "velk server sock" : std::string();
}

bool velk_tcp_listen_socket::descriptor_closed(int fd) {
  if (fd < 0 || fd != fd_) return false;
  velk_log("velk server sock fd %d was closed behind its back — no longer accepting core connections", fd);
  fd_ = -1;
  // Nobody can reach the address any more: it goes from the host entries now.
  velk_core_refresh_own_address(core_);
  return true;
}
