// The receiving half of a socket: in-order delivery straight from the
// datagram, a reorder ring for packets that come early, the end of stream,
// and the (selective) acks that tell the sender what arrived.
#include <algorithm>

#include "internal.h"

namespace velk::utp {

namespace {

void deliver(Socket& s, bool fin, const uint8_t* data, size_t length) {
  if (fin) {
    if (!s.eof_reported) {
      s.eof_reported = true;
      if (!s.close_requested) s.ctx->cb.on_state(s, SocketEvent::end_of_stream);
    }
    return;
  }
  // After `close` the owner has let go: the data is acked but not handed on.
  if (length > 0 && !s.close_requested) s.ctx->cb.on_read(s, data, length);
}

}  // namespace

uint32_t receive_window(const Socket& s) {
  return static_cast<uint32_t>((kRingPackets - 1 - s.buffered) * s.max_payload);
}

void note_ack_needed(Socket& s) {
  if (s.ack_pending) return;
  s.ack_pending = true;
  ++s.ctx->deferred_acks;
}

void on_payload(Socket& s, const PacketView& p) {
  note_ack_needed(s);
  uint16_t seq = p.header.seq;
  bool fin = p.header.type == wire::Type::Fin;
  if (s.got_fin && seq_diff(seq, s.fin_seq) > 0) return;  // nothing counts past the end
  int d = seq_diff(seq, static_cast<uint16_t>(s.ack_nr + 1));
  if (d < 0 || d >= int(kRingPackets) - 1) return;  // a repeat, or beyond our window
  if (fin) {
    s.got_fin = true;
    s.fin_seq = seq;
  }
  s.last_data_us = s.ctx->now();
  if (d > 0) {
    s.in.make_room(static_cast<uint16_t>(s.ack_nr + 1), static_cast<size_t>(d) + 1);
    InPacket& slot = s.in[seq];
    if (slot.present) return;
    slot.present = true;
    slot.fin = fin;
    slot.length = static_cast<uint16_t>(p.payload_length);
    std::memcpy(slot.payload, p.payload, p.payload_length);
    ++s.buffered;
    return;
  }
  s.ack_nr = seq;
  deliver(s, fin, p.payload, p.payload_length);
  while (s.phase == Phase::connected && s.buffered > 0) {
    InPacket& slot = s.in[static_cast<uint16_t>(s.ack_nr + 1)];
    if (!slot.present) break;
    slot.present = false;
    --s.buffered;
    s.ack_nr = static_cast<uint16_t>(s.ack_nr + 1);
    deliver(s, slot.fin, slot.payload, slot.length);
  }
}

void send_ack(Socket& s) {
  using namespace wire;
  Context& ctx = *s.ctx;
  uint8_t buf[kHeaderSize + kExtHeaderSize + kMaxSackBytes];
  size_t length = kHeaderSize;
  uint8_t first_extension = kExtNone;
  if (s.buffered > 0) {
    uint8_t* mask = buf + kHeaderSize + kExtHeaderSize;
    std::memset(mask, 0, kMaxSackBytes);
    size_t used = 0, found = 0;
    // Bit b reports ack_nr + 2 + b, which the ring holds while b + 1 is
    // within its capacity.
    for (size_t bit = 0; bit < kMaxSackBytes * 8 && bit + 1 < s.in.capacity() && found < s.buffered; ++bit) {
      if (!s.in[static_cast<uint16_t>(s.ack_nr + 2 + bit)].present) continue;
      mask[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
      used = bit / 8 + 1;
      ++found;
    }
    size_t mask_length = (used + kSackUnit - 1) / kSackUnit * kSackUnit;
    if (ctx.settings.short_selective_ack) mask_length = kSackUnit;
    if (mask_length > 0) {
      buf[kHeaderSize + kExtNext] = kExtNone;
      buf[kHeaderSize + kExtLength] = static_cast<uint8_t>(mask_length);
      length += kExtHeaderSize + mask_length;
      first_extension = kExtSelectiveAck;
    }
  }
  Header h;
  h.type = Type::State;
  h.connection_id = s.send_id;
  h.timestamp_us = static_cast<uint32_t>(ctx.now());
  h.timestamp_diff_us = s.reply_delay_us;
  h.window = receive_window(s);
  h.seq = s.seq_nr;
  h.ack = s.ack_nr;
  write_header(buf, h, first_extension);
  s.ack_pending = false;
  ctx.cb.send_to(ctx, buf, length, s.peer.get(), s.peer.length);
}

}  // namespace velk::utp
