/*
 * Converts between datagram bytes and Header. parse_packet checks the fixed header, then walks the
 * extension chain to find where the payload starts; the view it returns points into the caller's
 * buffer and must not outlive it. write_header fills only the fixed header, so extensions and
 * payload are the caller's to place.
 */
#include "packet.h"

namespace velk::utp {

std::optional<PacketView> parse_packet(const uint8_t* data, size_t length) {
  using namespace wire;
  if (length < kHeaderSize) return std::nullopt;
  uint8_t type = data[kTypeVersion] >> 4;
  if ((data[kTypeVersion] & 0x0F) != kVersion || type > kMaxType) return std::nullopt;

  PacketView p;
  p.header.type = static_cast<Type>(type);
  p.header.connection_id = load16(data + kConnectionId);
  p.header.timestamp_us = load32(data + kTimestamp);
  p.header.timestamp_diff_us = load32(data + kTimestampDiff);
  p.header.window = load32(data + kWindow);
  p.header.seq = load16(data + kSeq);
  p.header.ack = load16(data + kAck);

  size_t at = kHeaderSize;
  uint8_t ext = data[kExtension];
  while (ext != kExtNone) {
    // `at` never passes `length`, so the subtraction cannot wrap; each round consumes at least an
    // extension header, so the chain must end.
    if (length - at < kExtHeaderSize) return std::nullopt;
    uint8_t next = data[at + kExtNext];
    size_t ext_length = data[at + kExtLength];
    at += kExtHeaderSize;
    if (length - at < ext_length) return std::nullopt;
    if (ext == kExtSelectiveAck) {
      // The mask comes in whole units, and a second one is refused, not allowed to replace the
      // first.
      if (ext_length == 0 || ext_length % kSackUnit != 0 || p.sack) return std::nullopt;
      p.sack = data + at;
      p.sack_length = ext_length;
    }
    // Other extensions are skipped: the chain still tells their length.
    at += ext_length;
    ext = next;
  }
  p.payload = data + at;
  p.payload_length = length - at;
  if (p.payload_length != 0 && p.header.type != Type::Data) return std::nullopt;
  return p;
}

void write_header(uint8_t* out, const Header& h, uint8_t first_extension) {
  using namespace wire;
  out[kTypeVersion] = static_cast<uint8_t>(static_cast<uint8_t>(h.type) << 4 | kVersion);
  out[kExtension] = first_extension;
  store16(out + kConnectionId, h.connection_id);
  store32(out + kTimestamp, h.timestamp_us);
  store32(out + kTimestampDiff, h.timestamp_diff_us);
  store32(out + kWindow, h.window);
  store16(out + kSeq, h.seq);
  store16(out + kAck, h.ack);
}

}  // namespace velk::utp
