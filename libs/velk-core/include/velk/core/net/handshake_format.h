// Byte layouts of the core-to-core link, shared by the writer, the reader and
// the tests. All integers are big-endian.
//
//   client hello   "V." | type | server uid (32) | server host id (32)
//                  | client uid (32) | client signer id (32)        = 131 bytes
//   server reply   length 416 (2) | server signer id (32) | DH public (384)
//   client public  length 384 (2) | DH public (384)
//   handshake frame  length L (2) | ciphertext (L-16) | GCM tag (16)
//   running frame    0x20|flags (1) | length L (4) | ciphertext | tag
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_c2c {

inline constexpr uint8_t kMagic0 = 'V';
inline constexpr uint8_t kMagic1 = '.';
inline constexpr uint8_t kVersion = 1;         // high nibble of the type byte
inline constexpr uint8_t kTypeNormal = 2;      // low nibble: normal connection
inline constexpr uint8_t kTypeContactRequest = 3;

inline constexpr size_t kIdSize = 32;
inline constexpr size_t kHelloSize = 2 + 1 + 4 * kIdSize;  // 131
inline constexpr size_t kHelloServerUid = 3;
inline constexpr size_t kHelloServerHost = 35;
inline constexpr size_t kHelloClientUid = 67;
inline constexpr size_t kHelloClientSigner = 99;

inline constexpr size_t kDhSize = 384;  // prime, public values and the secret
inline constexpr size_t kServerReplyPayload = kIdSize + kDhSize;        // 416
inline constexpr size_t kServerReplySize = 2 + kServerReplyPayload;     // 418
inline constexpr size_t kClientPublicSize = 2 + kDhSize;                // 386

inline constexpr size_t kHandshakeHeaderSize = 2;
inline constexpr size_t kRunningHeaderSize = 1 + 4;
inline constexpr uint8_t kRunningHeader = 0x20;
inline constexpr uint8_t kFlagLastFrame = 0x01;
inline constexpr size_t kMaxHandshakeFrame = 0xFFFF;

inline constexpr size_t kKeySize = 16;   // AES-128
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
// Where each direction's key and nonce lie in the padded shared secret; the
// client sends with the first pair and the server with the second.
inline constexpr size_t kSecretKey1 = 0;
inline constexpr size_t kSecretNonce1 = 16;
inline constexpr size_t kSecretKey2 = 32;
inline constexpr size_t kSecretNonce2 = 48;

inline constexpr size_t kSignatureSize = 64;
inline constexpr size_t kMaxHostInfo = 500;
inline constexpr int kMaxFrameKb = 4096;

}  // namespace velk_c2c
