/*
 * Answers STUN binding requests over UDP with the address each one came from. start() binds the
 * socket and launches one thread, which waits on the socket and on an eventfd. Every datagram is
 * parsed, filtered and answered on that thread from stack buffers, with no state kept between
 * requests. The destructor signals the eventfd to end the loop.
 */
#include "velk/ice/stun_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "velk/ice/stun.h"

namespace velk::ice {

const char* stun_server_error_text(StunServerError e) {
  switch (e) {
    case StunServerError::socket: return "socket";
    case StunServerError::bind: return "bind";
    case StunServerError::thread: return "thread";
  }
  return "unknown";
}

Result<std::unique_ptr<StunServer>, StunServerError> StunServer::start(uint16_t port, const std::string& bind_address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1) return err(StunServerError::bind);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(StunServerError::socket);
  socklen_t len = sizeof addr;
  // Reading the address back gives the real port when the caller asked for port 0 and the system
  // chose one.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return err(StunServerError::bind);
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    close(fd);
    return err(StunServerError::socket);
  }
  std::unique_ptr<StunServer> server(new StunServer(fd, wake, ntohs(addr.sin_port)));
  try {
    server->thread_ = std::thread(&StunServer::serve, server.get());
  } catch (const std::system_error&) {
    // Returning destroys server, whose destructor closes both descriptors; no thread was started,
    // so it skips the join.
    return err(StunServerError::thread);
  }
  return server;
}

StunServer::StunServer(int fd, int wake_fd, uint16_t port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}

// The write wakes a poll that has no timeout. The join must come before the closes, or the thread
// could still be using descriptors that are already closed.
StunServer::~StunServer() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(wake_fd_);
}

void StunServer::serve() {
  // The extra byte exposes oversized datagrams: recvfrom cuts them to kMaxMessage + 1 bytes, which
  // parse refuses, instead of to a length that might pass.
  uint8_t in[stun::kMaxMessage + 1];
  uint8_t out[stun::kMaxMessage];
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    // Drains the socket until it would block, then goes back to poll, where the wake descriptor is
    // looked at.
    for (;;) {
      sockaddr_storage from{};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        continue;
      }
      auto m = stun::parse(in, static_cast<size_t>(n));
      if (!m || m->method != stun::kMethodBinding || m->cls != stun::kClassRequest) continue;
      // A fingerprint is optional, but one that is present has to match.
      if (m->fingerprint_at && !stun::check_fingerprint(in, static_cast<size_t>(n), *m)) continue;
      stun::Writer w(out, sizeof out, stun::kMethodBinding,
                     m->unknown_required ? stun::kClassError : stun::kClassSuccess, m->transaction);
      if (m->unknown_required) {
        // The client asked for something we do not do: say what.
        w.add_error(stun::kErrorUnknownAttribute, "Unknown Attribute");
        w.add_u16_list(stun::kAttrUnknownAttributes, m->unknown, m->unknown_count);
      } else {
        w.add_xor_address(stun::kAttrXorMappedAddress, reinterpret_cast<const sockaddr*>(&from));
      }
      w.add_fingerprint();
      if (size_t len = w.finish())
        (void)sendto(fd_, out, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&from), from_length);
    }
  }
}

}  // namespace velk::ice
