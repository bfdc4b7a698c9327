// Parsing and writing uTP datagrams. The parser reads every field within the
// datagram's length and refuses anything malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "velk/utp/packet_format.h"

namespace velk::utp {

struct Header {
  wire::Type type = wire::Type::Data;
  uint16_t connection_id = 0;
  uint32_t timestamp_us = 0;
  uint32_t timestamp_diff_us = 0;
  uint32_t window = 0;
  uint16_t seq = 0;
  uint16_t ack = 0;
};

struct PacketView {
  Header header;
  const uint8_t* sack = nullptr;  // selective-ack mask, when present
  size_t sack_length = 0;
  const uint8_t* payload = nullptr;
  size_t payload_length = 0;
};

std::optional<PacketView> parse_packet(const uint8_t* data, size_t length);

// Writes the 20-byte header; the extension byte is set to `first_extension`.
void write_header(uint8_t* out, const Header& header, uint8_t first_extension);

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Sequence numbers wrap at 16 bits: the signed distance from a to b.
inline int seq_diff(uint16_t b, uint16_t a) { return static_cast<int16_t>(static_cast<uint16_t>(b - a)); }

}  // namespace velk::utp
