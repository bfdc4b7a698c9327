// The sending half of a socket: the packet ring, and transmission within the
// peer's advertised window and the congestion window, at the pace of the
// round trip. What acks and silence tell the sender is in loss_recovery.cpp.
#include <algorithm>

#include "internal.h"

namespace velk::utp {

namespace {

// Slot for the next sequence number, with room made for it.
OutPacket& next_slot(Socket& s) {
  s.out.make_room(s.oldest_unacked, static_cast<size_t>(queued(s)) + 1);
  return s.out[s.seq_nr];
}

// The peer's window is never exceeded by new data. Within it, one packet may
// always go when nothing is in flight (a tiny congestion window must not
// stall).
bool fits(const Socket& s, const OutPacket& pk) {
  size_t after = s.in_flight + wire_size(pk);
  if (after > s.peer_window) return false;
  return s.in_flight == 0 || after <= s.ledbat.window();
}

// The window goes out over about a round trip (twice as fast in slow start,
// which doubles it each round trip), in bursts a receiver's socket buffer
// takes.
void refill_pace(Socket& s, uint64_t now) {
  double window = static_cast<double>(s.ledbat.window());
  double rate = s.rtt_us == 0 ? 0 : window * (s.ledbat.in_slow_start() ? 2.0 : 1.25) / static_cast<double>(s.rtt_us);
  s.pacer.refill(now, rate, kBurstPackets * (s.max_payload + wire::kHeaderSize));
}

// Nothing in flight means no ack is coming to release a held packet: it goes.
bool paced(const Socket& s) { return s.in_flight == 0 || s.pacer.ready(); }

}  // namespace

bool ring_full(const Socket& s) { return queued(s) >= int(kRingPackets) - 1; }

void init_send_side(Socket& s) {
  Context& ctx = *s.ctx;
  size_t mtu = kDefaultMtu;
  if (ctx.cb.udp_mtu && s.peer.length) mtu = ctx.cb.udp_mtu(ctx, s.peer.get(), s.peer.length);
  mtu = std::clamp(mtu, kMinDatagram, kMaxDatagram);
  s.max_payload = mtu - wire::kHeaderSize;
  s.ledbat.reset(mtu, (kRingPackets - 1) * mtu);
  s.peer_window = (kRingPackets - 1) * mtu;
}

bool queue_control_packet(Socket& s, wire::Type type) {
  if (ring_full(s)) return false;
  OutPacket& pk = next_slot(s);
  pk.in_use = true;
  pk.acked = pk.need_resend = false;
  pk.type = type;
  pk.transmissions = 0;
  pk.payload_length = 0;
  s.seq_nr = static_cast<uint16_t>(s.seq_nr + 1);
  return true;
}

long queue_bytes(Socket& s, const uint8_t* data, size_t length) {
  size_t taken = 0;
  while (taken < length) {
    if (s.next_unsent != s.seq_nr) {
      // Top up the newest packet while it has not gone out yet.
      OutPacket& last = s.out[static_cast<uint16_t>(s.seq_nr - 1)];
      if (last.type == wire::Type::Data && last.payload_length < s.max_payload) {
        size_t n = std::min(length - taken, s.max_payload - last.payload_length);
        std::memcpy(last.bytes + wire::kHeaderSize + last.payload_length, data + taken, n);
        last.payload_length = static_cast<uint16_t>(last.payload_length + n);
        taken += n;
        continue;
      }
    }
    if (ring_full(s)) break;
    OutPacket& pk = next_slot(s);
    size_t n = std::min(length - taken, s.max_payload);
    pk.in_use = true;
    pk.acked = pk.need_resend = false;
    pk.type = wire::Type::Data;
    pk.transmissions = 0;
    pk.payload_length = static_cast<uint16_t>(n);
    std::memcpy(pk.bytes + wire::kHeaderSize, data + taken, n);
    s.seq_nr = static_cast<uint16_t>(s.seq_nr + 1);
    taken += n;
  }
  if (taken < length) s.want_writable = true;
  flush(s);
  return static_cast<long>(taken);
}

void transmit(Socket& s, uint16_t seq) {
  Context& ctx = *s.ctx;
  OutPacket& pk = s.out[seq];
  uint64_t now = ctx.now();
  Header h;
  h.type = pk.type;
  // A connection request carries the id we receive on; everything else the
  // id the peer receives on.
  h.connection_id = pk.type == wire::Type::Syn ? s.recv_id : s.send_id;
  h.timestamp_us = static_cast<uint32_t>(now);
  h.timestamp_diff_us = s.reply_delay_us;
  h.window = receive_window(s);
  h.seq = seq;
  h.ack = s.ack_nr;
  write_header(pk.bytes, h, wire::kExtNone);
  if (pk.need_resend) {
    pk.need_resend = false;
    --s.resend_count;
  }
  if (pk.transmissions++ == 0) pk.first_sent_us = now;
  pk.sent_us = now;
  pk.order = ++s.sends;
  s.in_flight += wire_size(pk);
  s.pacer.spend(wire_size(pk));
  s.last_data_us = now;
  if (s.rto_deadline_us == 0) s.rto_deadline_us = now + s.rto_us;
  if (s.probe_deadline_us == 0 && !s.probed && s.phase == Phase::connected) s.probe_deadline_us = now + probe_timeout(s);
  // The packet carries our ack; a separate one is needed only for the
  // selective-ack mask.
  if (s.buffered == 0) s.ack_pending = false;
  ctx.cb.send_to(ctx, pk.bytes, wire_size(pk), s.peer.get(), s.peer.length);
}

void flush(Socket& s) {
  if (s.phase == Phase::dead || s.phase == Phase::idle || s.hold_output) return;
  refill_pace(s, s.ctx->now());
  // Lost packets first, in order. Each fills a hole below what the receiver
  // holds, so neither window holds it back, only the pace; the first after
  // a window cut goes at once.
  for (uint16_t seq = s.oldest_unacked; seq != s.next_unsent && s.resend_count > 0; ++seq) {
    if (!s.out[seq].need_resend) continue;
    if (!s.resend_at_once && !paced(s)) return;
    s.resend_at_once = false;
    transmit(s, seq);
  }
  while (s.next_unsent != s.seq_nr) {
    const OutPacket& pk = s.out[s.next_unsent];
    if (s.phase == Phase::syn_sent && pk.type != wire::Type::Syn) return;
    if (!fits(s, pk)) {
      // Only the peer's window holds back a packet when nothing is in
      // flight, and no ack will come to open it: the timer asks again.
      if (s.in_flight == 0 && s.rto_deadline_us == 0) s.rto_deadline_us = s.ctx->now() + s.rto_us;
      return;
    }
    if (!paced(s)) return;
    transmit(s, s.next_unsent);
    s.next_unsent = static_cast<uint16_t>(s.next_unsent + 1);
  }
}

bool has_held_packets(const Socket& s) {
  return s.resend_count > 0 || (s.next_unsent != s.seq_nr && s.phase == Phase::connected);
}

void release_idle_rings(Socket& s, uint64_t now) {
  if (now - s.last_data_us < kIdleRingsUs) return;
  if (s.out.capacity() > PacketRing<OutPacket>::kFirstCapacity && s.oldest_unacked == s.seq_nr) s.out.release();
  if (s.in.capacity() > PacketRing<InPacket>::kFirstCapacity && s.buffered == 0) s.in.release();
}

}  // namespace velk::utp
