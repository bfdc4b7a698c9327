// Byte layout of a uTP datagram (BEP 29), shared by the encoder, the parser
// and the tests. All integers are big-endian.
//
//   0        1          2              4                 8
//   | type<<4 | version | extension | connection id (2) | timestamp us (4) |
//   8                              12                16           18          20
//   | timestamp difference us (4) | window size (4) | seq nr (2) | ack nr (2) |
//
// After the header, a chain of extensions, each: next extension type (1) |
// length (1) | data (length). The header's extension byte is the type of the
// first one; 0 ends the chain. Then the payload (DATA packets only).
//
// Selective ack (extension 1): a bit mask, a multiple of 4 bytes long. Bit j
// (least significant first) of byte i reports seq nr ack_nr + 2 + 8*i + j
// as received; ack_nr + 1 is implied missing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::utp::wire {

inline constexpr uint8_t kVersion = 1;

enum class Type : uint8_t {
  Data = 0,
  Fin = 1,
  State = 2,
  Reset = 3,
  Syn = 4,
};
inline constexpr uint8_t kMaxType = 4;

inline constexpr size_t kTypeVersion = 0;
inline constexpr size_t kExtension = 1;
inline constexpr size_t kConnectionId = 2;
inline constexpr size_t kTimestamp = 4;
inline constexpr size_t kTimestampDiff = 8;
inline constexpr size_t kWindow = 12;
inline constexpr size_t kSeq = 16;
inline constexpr size_t kAck = 18;
inline constexpr size_t kHeaderSize = 20;

inline constexpr size_t kExtNext = 0;
inline constexpr size_t kExtLength = 1;
inline constexpr size_t kExtHeaderSize = 2;

inline constexpr uint8_t kExtNone = 0;
inline constexpr uint8_t kExtSelectiveAck = 1;
inline constexpr size_t kSackUnit = 4;       // mask length is a multiple of this
// What we send at most: enough to cover our whole reorder window (1,022
// packets past the one implied missing), so that a sender sees every packet
// we hold however long the gap before them.
inline constexpr size_t kMaxSackBytes = 128;

}  // namespace velk::utp::wire
