// The app-protocol frame: version byte, 32-bit big-endian body length, one
// CBOR item. Shared by the frame reader, the writers and their tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::sdk::frame_format {

inline constexpr uint8_t kVersion = 0x20;
inline constexpr std::size_t kHeaderSize = 1 + 4;  // version (1), body length (4)
inline constexpr uint32_t kMaxBody = 4 * 1024 * 1024;  // a longer body is refused on reading
inline constexpr unsigned kMaxDepth = 256;             // nesting limit of a body's item
inline constexpr std::size_t kScratchSize = 4096;      // decoder's string-chunk buffer

// The bytes an app sends before its first frame.
inline constexpr uint8_t kPreamble[3] = {'V', '.', 0x2A};

}  // namespace velk::sdk::frame_format
