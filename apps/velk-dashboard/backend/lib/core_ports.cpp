#include "velk/dashboard/core_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velk::dashboard {

namespace {

// Binds a socket of `type` to `port` on every address, as the core does;
// the port it got (the system's choice for 0), or 0 when the bind failed.
std::uint16_t bind_probe(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (type == SOCK_STREAM) {
    // The core's listener sets it too: a link of an earlier run in
    // TIME_WAIT does not make the port taken.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  std::uint16_t got = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    got = ntohs(address.sin_port);
  }
  ::close(fd);
  return got;
}

std::uint16_t free_or_other(int type, std::uint16_t wanted) {
  if (wanted != 0 && bind_probe(type, wanted) == wanted) return wanted;
  return bind_probe(type, 0);
}

}  // namespace

CorePorts choose_core_ports(CorePorts wanted) {
  return {free_or_other(SOCK_STREAM, wanted.listen), free_or_other(SOCK_DGRAM, wanted.dht)};
}

std::string core_ports_note(CorePorts wanted, CorePorts chosen) {
  std::vector<std::string> moved;
  if (chosen.listen != wanted.listen) moved.push_back(fmt::format("TCP {} -> {}", wanted.listen, chosen.listen));
  if (chosen.dht != wanted.dht) moved.push_back(fmt::format("UDP {} (DHT) -> {}", wanted.dht, chosen.dht));
  if (moved.empty()) return {};
  return fmt::format("[velk] ports in use by another program or another user's Velk; the core takes free ones "
                     "instead: {}. Invites and join codes carry these.",
                     fmt::join(moved, ", "));
}

std::string core_ports_notice(CorePorts wanted, CorePorts chosen) {
  std::vector<std::string> moved;
  if (chosen.listen != wanted.listen) moved.push_back(fmt::format("TCP {} instead of {}", chosen.listen, wanted.listen));
  if (chosen.dht != wanted.dht) moved.push_back(fmt::format("UDP {} instead of {}", chosen.dht, wanted.dht));
  if (moved.empty()) return {};
  return fmt::format("Velk's usual ports are in use (by another program or another person's Velk), so it took free "
                     "ones: {}. Invites and join codes carry these.",
                     fmt::join(moved, ", "));
}

}  // namespace velk::dashboard
