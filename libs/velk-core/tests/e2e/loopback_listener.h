// A loopback listening socket standing for one address a host may be at.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace velk_test {

struct loopback_listener {
  loopback_listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(fd, 16);
    getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  ~loopback_listener() { ::close(fd); }
  loopback_listener(const loopback_listener&) = delete;
  loopback_listener& operator=(const loopback_listener&) = delete;

  std::string transport() const { return "velk://127.0.0.1:" + std::to_string(port); }

  int fd = -1;
  uint16_t port = 0;
};

// A loopback port nothing listens on (free a moment ago).
inline uint16_t closed_loopback_port() { return loopback_listener().port; }

}  // namespace velk_test
