// The desktop program's core ports: the usual ones when free, free ones when
// another program (or another user's Velk) holds them. Run on ports the test
// holds itself, so nothing depends on 38001 or 6882 being free here.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "velk/dashboard/core_ports.h"

namespace velk::dashboard {
namespace {

// A socket of `type` bound to `address` on a port the system chose; TCP
// ones listen, as a running core's does.
struct HeldPort {
  HeldPort(int type, in_addr_t address) {
    fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 1), 0);
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    port = ntohs(at.sin_port);
  }
  ~HeldPort() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

// A port of `type` that was free a moment ago.
std::uint16_t free_port(int type) { return HeldPort(type, INADDR_LOOPBACK).port; }

bool bindable(int type, std::uint16_t port) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  at.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

TEST(CorePorts, TheWantedPortsWhenFreeAndFreeOnesForEachThatIsTaken) {
  struct Case {
    const char* what;
    bool hold_tcp;
    bool hold_udp;
    in_addr_t on;  // the address the other program bound
  };
  const Case cases[] = {
      {"both free", false, false, INADDR_ANY},
      {"TCP taken on every address", true, false, INADDR_ANY},
      // The core listens on every address: one held on loopback alone is
      // just as much in the way.
      {"TCP taken on loopback only", true, false, INADDR_LOOPBACK},
      {"UDP taken", false, true, INADDR_ANY},
      {"both taken", true, true, INADDR_ANY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<HeldPort> tcp, udp;
    CorePorts wanted{free_port(SOCK_STREAM), free_port(SOCK_DGRAM)};
    if (c.hold_tcp) wanted.listen = tcp.emplace(SOCK_STREAM, c.on).port;
    if (c.hold_udp) wanted.dht = udp.emplace(SOCK_DGRAM, c.on).port;

    const CorePorts chosen = choose_core_ports(wanted);
    EXPECT_EQ(chosen.listen == wanted.listen, !c.hold_tcp);
    EXPECT_EQ(chosen.dht == wanted.dht, !c.hold_udp);
    EXPECT_NE(chosen.listen, 0);
    EXPECT_NE(chosen.dht, 0);
    EXPECT_TRUE(bindable(SOCK_STREAM, chosen.listen));
    EXPECT_TRUE(bindable(SOCK_DGRAM, chosen.dht));
  }
}

TEST(CorePorts, TheNoteNamesOnlyWhatMovedOnOneLine) {
  const CorePorts usual;
  EXPECT_EQ(core_ports_note(usual, usual), "");
  EXPECT_EQ(core_ports_note(usual, {40001, 6882}),
            "[velk] ports in use by another program or another user's Velk; the core takes free ones instead: "
            "TCP 38001 -> 40001. Invites and join codes carry these.");
  const std::string both = core_ports_note(usual, {40001, 50002});
  EXPECT_NE(both.find("TCP 38001 -> 40001, UDP 6882 (DHT) -> 50002."), std::string::npos) << both;
  EXPECT_EQ(both.find('\n'), std::string::npos);
}

// What the window says once, as a toast: plain words, only what moved.
TEST(CorePorts, TheNoticeSaysPlainlyWhatMoved) {
  const CorePorts usual;
  EXPECT_EQ(core_ports_notice(usual, usual), "");
  EXPECT_EQ(core_ports_notice(usual, {40001, 6882}),
            "Velk's usual ports are in use (by another program or another person's Velk), so it took free ones: "
            "TCP 40001 instead of 38001. Invites and join codes carry these.");
  EXPECT_EQ(core_ports_notice(usual, {40001, 50002}),
            "Velk's usual ports are in use (by another program or another person's Velk), so it took free ones: "
            "TCP 40001 instead of 38001, UDP 50002 instead of 6882. Invites and join codes carry these.");
}

}  // namespace
}  // namespace velk::dashboard
