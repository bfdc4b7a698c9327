// The local-discovery datagram, shared by the announcer, the reader and the
// tests. UDP to 255.255.255.255 port 9090:
//
//   "V." (2) | one CBOR map (indefinite length, text keys in this order)
//     name        text, at most 47 bytes      the identity's name
//     uid         bytes 32                    the identity's uid
//     signerId    bytes 32                    SHA-256 of the signer's key
//     wuid        bytes 32                    the same as signerId
//     whid        bytes 32                    the announcing core's host id
//     pubkey      bytes 32                    the signer's Ed25519 key
//     transports  [ text, at most 63 bytes ]  "velk://a.b.c.d:port"
//     claim       true                        only with the claim flag
//     meta        { product: text <= 255 }    read, never written
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_nearby {

inline constexpr uint8_t kMagic0 = 'V';
inline constexpr uint8_t kMagic1 = '.';
inline constexpr size_t kMagicSize = 2;
inline constexpr uint16_t kPort = 9090;
inline constexpr size_t kMaxRead = 1024;      // bytes read of one datagram
inline constexpr size_t kMapArea = 330;       // the announcer's map
inline constexpr size_t kMaxDatagram = kMagicSize + kMapArea;  // 332

inline constexpr size_t kIdSize = 32;
inline constexpr size_t kNameMax = 47;        // bytes of text, without NUL
inline constexpr size_t kTransportMax = 63;
inline constexpr size_t kProductMax = 255;

inline constexpr int kTableSize = 64;
inline constexpr uint32_t kExpirySeconds = 30;
inline constexpr uint32_t kAnnounceInterval = 5;
inline constexpr int kMaxAnnouncedIdentities = 10;
// Addresses kept per entry, and the seconds a failed one waits before it is
// dialled again.
inline constexpr size_t kAddressesPerEntry = 4;
inline constexpr uint32_t kFailedAddressWait = 60;
// Seconds a dial to an announced address may take before it counts as failed.
inline constexpr uint32_t kDialWait = 10;

inline constexpr uint32_t kKindLocal = 1;           // heard on the network; expires
inline constexpr uint32_t kKindContactRequest = 3;  // from an accepted request; expires

}  // namespace velk_nearby
