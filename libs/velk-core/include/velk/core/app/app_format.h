// The app protocol's wire facts, shared by the core's reader and writer, the
// test client and the tests.
//   stream (app to core): "V." protocol-byte, then frames
//   frame (both ways):    version (1) | payload length, big-endian (4) | one CBOR item
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_app_wire {

inline constexpr uint8_t kMagic0 = 'V';
inline constexpr uint8_t kMagic1 = '.';
inline constexpr uint8_t kProtocolFramed = 0x2A;  // the only protocol served
inline constexpr uint8_t kProtocolSecure = 0x18;  // refused
inline constexpr size_t kPreambleSize = 3;

inline constexpr uint8_t kFrameVersion = 0x20;     // what the core writes
inline constexpr uint8_t kFrameVersionMax = 0x23;  // 0x20..0x23 accepted
inline constexpr size_t kHeaderSize = 1 + 4;       // version, length
inline constexpr uint32_t kMaxPayload = 4194304;

// Login transcript contexts: SHA-256(context | core nonce | app nonce |
// host id | app public key | app name).
inline constexpr const char* kAppAuthContext = "velk-app-auth-v1";
inline constexpr const char* kCoreAuthContext = "velk-core-auth-v1";
inline constexpr size_t kNameMax = 31;      // app name bytes
inline constexpr size_t kProtocolMax = 10;  // bytes of one protocol name
inline constexpr int kMaxProtocols = 2;

inline constexpr const char* kVersion = "v0.2.1";

}  // namespace velk_app_wire

// Limits of the app side of the core.
inline constexpr int kVelkAppSlots = 20;
inline constexpr int kVelkAppTransports = 4;
inline constexpr uint32_t kVelkAppRingSize = 8388607;
inline constexpr uint64_t kVelkAppOutputMax = 33554432;    // dead beyond this
inline constexpr uint64_t kVelkAppBackpressure = 1048576;  // pause peers above this
inline constexpr uint64_t kVelkAppDrained = 0x3ffff;       // resume at or below this
inline constexpr uint64_t kVelkAppOutputInitial = 65536;
inline constexpr int64_t kVelkAppStallSeconds = 30;
inline constexpr size_t kVelkAppReadChunk = 65536;
// Kernel send buffer asked for each app socket: a burst of frames for an app
// that is busy elsewhere goes into the socket at once, instead of waiting in
// the slot's queue for the core to be scheduled again when the app reads.
inline constexpr int kVelkAppSocketSendBuffer = 1 << 20;
inline constexpr int kVelkAppRegistrySize = 10;
