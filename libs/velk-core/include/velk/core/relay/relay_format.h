// Bytes between a core and a relay server, shared by the relay client, the
// test relay in tools/ and the tests.
//
//   control hello   "V." | 0x16 | uid (32) | host id (32)            = 67 bytes
//   session id      10 opaque bytes, the relay's answer to the hello
//   keep-alive      "."   (relay to core, on the control connection)
//   peer waiting    ":"   (relay to core: open one session connection)
//   session hello   "V." | 0x17 | session id (10)                    = 13 bytes
//
// A dialler connects to the relay and sends the ordinary 131-byte link hello
// (handshake_format.h); the relay routes it by the server uid and server host
// id it names (host id zero: any host of that uid), asks the registered core
// for a session connection with ":", forwards the buffered hello on it and
// then joins the two sockets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_relay {

inline constexpr uint8_t kMagic0 = 'V';
inline constexpr uint8_t kMagic1 = '.';
inline constexpr uint8_t kTypeControl = 0x16;
inline constexpr uint8_t kTypeSession = 0x17;

inline constexpr size_t kIdSize = 32;
inline constexpr size_t kSessionIdSize = 10;
inline constexpr size_t kControlHelloUid = 3;
inline constexpr size_t kControlHelloHost = kControlHelloUid + kIdSize;        // 35
inline constexpr size_t kControlHelloSize = kControlHelloHost + kIdSize;       // 67
inline constexpr size_t kSessionHelloId = 3;
inline constexpr size_t kSessionHelloSize = kSessionHelloId + kSessionIdSize;  // 13

inline constexpr uint8_t kKeepAlive = '.';
inline constexpr uint8_t kPeerWaiting = ':';

inline constexpr uint16_t kDefaultPort = 40000;

}  // namespace velk_relay
