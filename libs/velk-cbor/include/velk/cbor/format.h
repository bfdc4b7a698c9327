// Facts of the CBOR encoding (RFC 8949) shared by the writer, the reader and
// their tests: major types, additional-information values, fixed bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::cbor {

enum class Major : uint8_t {
  Unsigned = 0,
  Negative = 1,
  Bytes = 2,
  Text = 3,
  Array = 4,
  Map = 5,
  Tag = 6,
  Simple = 7,  // also floats and the break byte
};

// Additional information (low five bits of the initial byte).
inline constexpr uint8_t kInfoDirectMax = 23;  // argument held in the initial byte
inline constexpr uint8_t kInfo1 = 24;          // 1 argument byte follows
inline constexpr uint8_t kInfo2 = 25;          // 2 bytes (or a half float)
inline constexpr uint8_t kInfo4 = 26;          // 4 bytes (or a single float)
inline constexpr uint8_t kInfo8 = 27;          // 8 bytes (or a double)
inline constexpr uint8_t kInfoIndefinite = 31; // indefinite length, or break

// Simple values (major type 7).
inline constexpr uint8_t kSimpleFalse = 20;
inline constexpr uint8_t kSimpleTrue = 21;
inline constexpr uint8_t kSimpleNull = 22;
inline constexpr uint8_t kSimpleUndefined = 23;

// Whole initial bytes.
inline constexpr uint8_t kFalse = 0xF4;
inline constexpr uint8_t kTrue = 0xF5;
inline constexpr uint8_t kNull = 0xF6;
inline constexpr uint8_t kHalf = 0xF9;
inline constexpr uint8_t kSingle = 0xFA;
inline constexpr uint8_t kDouble = 0xFB;
inline constexpr uint8_t kBreak = 0xFF;
inline constexpr uint8_t kIndefiniteBytes = 0x5F;
inline constexpr uint8_t kIndefiniteText = 0x7F;
inline constexpr uint8_t kIndefiniteArray = 0x9F;
inline constexpr uint8_t kIndefiniteMap = 0xBF;

// Longest head: initial byte and 8 argument bytes.
inline constexpr size_t kMaxHeadSize = 9;

// Default nesting bound of every reader: deeper input is refused so hostile
// input cannot exhaust the stack.
inline constexpr unsigned kDefaultMaxDepth = 256;

constexpr uint8_t initial_byte(Major m, uint8_t info) {
  return static_cast<uint8_t>((static_cast<uint8_t>(m) << 5) | info);
}

}  // namespace velk::cbor
