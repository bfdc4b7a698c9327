// The ports the desktop program's embedded core listens on: the usual ones
// when they are free, and free ones otherwise, so that a second person's
// Velk on the same machine (or any other program holding one of them) does
// not keep this one from starting. Invites and join codes carry whatever
// port the core listens on.
#pragma once

#include <cstdint>
#include <string>

namespace velk::dashboard {

inline constexpr std::uint16_t kCoreListenPort = 38001;  // TCP: core-to-core links
inline constexpr std::uint16_t kCoreDhtPort = 6882;      // UDP: the DHT, and uTP beside it

struct CorePorts {
  std::uint16_t listen = kCoreListenPort;
  std::uint16_t dht = kCoreDhtPort;
  bool operator==(const CorePorts&) const = default;
};

// Each of `wanted` when it can be bound on every address now (TCP as the
// core's listener binds it, UDP as its DHT does), otherwise a port that the
// system hands out free at this moment.
CorePorts choose_core_ports(CorePorts wanted = {});

// Nothing when `chosen` is `wanted`; otherwise the one line that says which
// port was taken and which the core takes instead, for standard error.
std::string core_ports_note(CorePorts wanted, CorePorts chosen);
// The same for the window (a toast), in plain words; empty when nothing moved.
std::string core_ports_notice(CorePorts wanted, CorePorts chosen);

}  // namespace velk::dashboard
