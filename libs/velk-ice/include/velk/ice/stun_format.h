// Byte layout of a STUN message (RFC 8489), shared by the encoder, the parser
// and the tests. All integers are big-endian.
//
//   0               2                4                8                 20
//   | type (2)      | length (2)     | magic cookie (4) | transaction id (12) |
//   then attributes: | type (2) | length (2) | value, padded to 4 bytes |
//
// The type's two top bits are zero; its other bits interleave the method
// and the class (class bits at 0x0010 and 0x0100). The length counts the
// attribute bytes after the header.
//
//   XOR-MAPPED-ADDRESS value: 0 (1) | family (1) | port ^ cookie>>16 (2) |
//                             address ^ cookie (4), or ^ cookie|txid (16)
//   MESSAGE-INTEGRITY: HMAC-SHA1 (20) over the message before it, with the
//                      header length counting up to its end
//   FINGERPRINT: CRC-32 of the message before it, xor 0x5354554E (4), with
//                the header length counting up to its end
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::ice::stun {

inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kType = 0;
inline constexpr size_t kLength = 2;
inline constexpr size_t kCookie = 4;
inline constexpr size_t kTransactionId = 8;
inline constexpr size_t kTransactionIdSize = 12;
inline constexpr uint32_t kMagicCookie = 0x2112A442;

inline constexpr size_t kAttrType = 0;
inline constexpr size_t kAttrLength = 2;
inline constexpr size_t kAttrHeaderSize = 4;

inline constexpr uint16_t kMethodBinding = 0x0001;
inline constexpr uint16_t kClassRequest = 0x0000;
inline constexpr uint16_t kClassIndication = 0x0010;
inline constexpr uint16_t kClassSuccess = 0x0100;
inline constexpr uint16_t kClassError = 0x0110;
inline constexpr uint16_t kClassMask = 0x0110;

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrUsername = 0x0006;
inline constexpr uint16_t kAttrMessageIntegrity = 0x0008;
inline constexpr uint16_t kAttrErrorCode = 0x0009;
inline constexpr uint16_t kAttrUnknownAttributes = 0x000A;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrPriority = 0x0024;
inline constexpr uint16_t kAttrUseCandidate = 0x0025;
inline constexpr uint16_t kAttrSoftware = 0x8022;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint16_t kAttrIceControlled = 0x8029;
inline constexpr uint16_t kAttrIceControlling = 0x802A;
// Types below this must be understood by the receiver.
inline constexpr uint16_t kAttrOptionalStart = 0x8000;

inline constexpr size_t kIntegritySize = 20;
inline constexpr size_t kFingerprintSize = 4;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;

inline constexpr uint8_t kFamilyIpv4 = 0x01;
inline constexpr uint8_t kFamilyIpv6 = 0x02;
inline constexpr size_t kAddressIpv4Size = 8;
inline constexpr size_t kAddressIpv6Size = 20;

inline constexpr size_t kMaxUsername = 513;
inline constexpr size_t kMaxAttributes = 32;  // more in one message is refused
inline constexpr size_t kMaxMessage = 1280;   // what we build and accept

inline constexpr uint16_t kErrorUnknownAttribute = 420;
inline constexpr uint16_t kErrorRoleConflict = 487;
inline constexpr size_t kMaxUnknownReported = 4;

}  // namespace velk::ice::stun
