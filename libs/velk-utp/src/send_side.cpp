// The sending half of a socket: the packet ring, transmission within the
// peer's advertised window and the congestion window, acks and selective
// acks, loss detection and the retransmission timer.
#include <algorithm>

#include "internal.h"

namespace velk::utp {

namespace {

size_t wire_size(const OutPacket& pk) { return wire::kHeaderSize + pk.payload_length; }

int outstanding(const Socket& s) { return seq_diff(s.next_unsent, s.oldest_unacked); }

bool ring_full(const Socket& s) { return seq_diff(s.seq_nr, s.oldest_unacked) >= int(kRingPackets) - 1; }

// The peer's window is never exceeded. Within it, one packet may always go
// when nothing is in flight (a tiny congestion window must not stall), and
// the first resend after a window cut goes at once.
bool fits(const Socket& s, const OutPacket& pk, bool ignore_congestion) {
  size_t after = s.in_flight + wire_size(pk);
  if (after > s.peer_window) return false;
  return ignore_congestion || s.in_flight == 0 || after <= s.ledbat.window();
}

void transmit(Socket& s, OutPacket& pk, uint16_t seq) {
  Context& ctx = *s.ctx;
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
  ++pk.transmissions;
  pk.sent_us = now;
  pk.order = ++s.sends;
  s.in_flight += wire_size(pk);
  if (s.rto_deadline_us == 0) s.rto_deadline_us = now + s.rto_us;
  // The packet carries our ack; a separate one is needed only for the
  // selective-ack mask.
  if (s.buffered == 0) s.ack_pending = false;
  ctx.cb.send_to(ctx, pk.bytes, wire_size(pk), s.peer.get(), s.peer.length);
}

void sample_rtt(Socket& s, uint64_t sample) {
  if (s.rtt_us == 0) {
    s.rtt_us = sample;
    s.rtt_var_us = sample / 2;
  } else {
    uint64_t deviation = s.rtt_us > sample ? s.rtt_us - sample : sample - s.rtt_us;
    s.rtt_var_us = (3 * s.rtt_var_us + deviation) / 4;
    s.rtt_us = (7 * s.rtt_us + sample) / 8;
  }
  s.rto_us = std::clamp(s.rtt_us + 4 * s.rtt_var_us, kMinRtoUs, kMaxRtoUs);
}

// Keeps the highest transmission orders known received, highest first.
void note_delivered(Socket& s, uint64_t order) {
  for (uint64_t& d : s.delivered) {
    if (order == d) return;
    if (order > d) std::swap(order, d);
  }
}

// Bytes newly acknowledged by marking one packet.
size_t ack_one(Socket& s, uint16_t seq, uint64_t now) {
  OutPacket& pk = s.out[ring_index(seq)];
  if (!pk.in_use || pk.acked || pk.transmissions == 0) return 0;
  pk.acked = true;
  // Karn: a resent packet's ack cannot tell which copy it answers.
  if (pk.transmissions == 1) sample_rtt(s, now - pk.sent_us);
  note_delivered(s, pk.order);
  if (pk.need_resend) {
    pk.need_resend = false;
    --s.resend_count;
  } else {
    s.in_flight -= wire_size(pk);
  }
  return wire_size(pk);
}

void mark_lost(Socket& s, OutPacket& pk) {
  pk.need_resend = true;
  ++s.resend_count;
  s.in_flight -= wire_size(pk);
  // One cut per round of losses: a packet sent before the last cut belonged
  // to the window that cut already answered. A lost resend starts a round.
  if (pk.order > s.cut_order) {
    s.ledbat.on_loss();
    s.cut_order = s.sends;
    s.resend_at_once = true;
  }
}

// A packet is lost once kDupAcksForLoss packets sent after it were
// received. Counting by transmission order rather than by sequence number
// also finds a resend that was lost in turn, which would otherwise wait for
// the retransmission timeout.
void detect_losses(Socket& s) {
  uint64_t threshold = s.delivered[kDupAcksForLoss - 1];
  if (threshold <= s.loss_scan_order) return;
  s.loss_scan_order = threshold;
  for (uint16_t seq = s.oldest_unacked; seq != s.next_unsent; ++seq) {
    OutPacket& pk = s.out[ring_index(seq)];
    if (pk.acked || pk.need_resend) continue;
    if (pk.order < threshold) {
      mark_lost(s, pk);
    } else if (pk.transmissions == 1) {
      break;  // every packet after an original went out later still
    }
  }
}

// Three acks in a row for the same packet, with nothing new, say the oldest
// packet is missing while later ones arrive (a receiver without selective
// acks). Acks that were on their way before its last send do not count.
void on_duplicate_ack(Socket& s, uint64_t now) {
  OutPacket& oldest = s.out[ring_index(s.oldest_unacked)];
  if (++s.dup_acks < kDupAcksForLoss || oldest.need_resend || now - oldest.sent_us < s.rtt_us) return;
  s.dup_acks = 0;
  mark_lost(s, oldest);
}

}  // namespace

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
  OutPacket& pk = s.out[ring_index(s.seq_nr)];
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
      OutPacket& last = s.out[ring_index(static_cast<uint16_t>(s.seq_nr - 1))];
      if (last.type == wire::Type::Data && last.payload_length < s.max_payload) {
        size_t n = std::min(length - taken, s.max_payload - last.payload_length);
        std::memcpy(last.bytes + wire::kHeaderSize + last.payload_length, data + taken, n);
        last.payload_length = static_cast<uint16_t>(last.payload_length + n);
        taken += n;
        continue;
      }
    }
    if (ring_full(s)) break;
    OutPacket& pk = s.out[ring_index(s.seq_nr)];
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

void flush(Socket& s) {
  if (s.phase == Phase::dead || s.phase == Phase::idle || s.hold_output) return;
  // Lost packets go first, in order.
  for (uint16_t seq = s.oldest_unacked; seq != s.next_unsent && s.resend_count > 0; ++seq) {
    OutPacket& pk = s.out[ring_index(seq)];
    if (!pk.need_resend) continue;
    if (!fits(s, pk, s.resend_at_once)) return;
    s.resend_at_once = false;
    transmit(s, pk, seq);
  }
  while (s.next_unsent != s.seq_nr) {
    OutPacket& pk = s.out[ring_index(s.next_unsent)];
    if (s.phase == Phase::syn_sent && pk.type != wire::Type::Syn) return;
    if (!fits(s, pk, false)) {
      // Only the peer's window holds back a packet when nothing is in
      // flight, and no ack will come to open it: the timer asks again.
      if (s.in_flight == 0 && s.rto_deadline_us == 0) s.rto_deadline_us = s.ctx->now() + s.rto_us;
      return;
    }
    transmit(s, pk, s.next_unsent);
    s.next_unsent = static_cast<uint16_t>(s.next_unsent + 1);
  }
}

void on_ack(Socket& s, const PacketView& p) {
  bool connecting = false;
  if (s.phase == Phase::syn_sent) {
    if (p.header.type != wire::Type::State || p.header.ack != s.oldest_unacked) return;
    s.phase = Phase::connected;
    s.ack_nr = static_cast<uint16_t>(p.header.seq - 1);
    connecting = true;
  }
  uint64_t now = s.ctx->now();
  int span = seq_diff(p.header.ack, s.oldest_unacked) + 1;
  if (span > outstanding(s)) return;  // acks what was never sent

  size_t bytes = 0;
  for (int i = 0; i < span; ++i) bytes += ack_one(s, static_cast<uint16_t>(s.oldest_unacked + i), now);
  if (p.sack) {
    for (size_t bit = 0; bit < p.sack_length * 8; ++bit) {
      if (!(p.sack[bit / 8] >> (bit % 8) & 1)) continue;
      uint16_t seq = static_cast<uint16_t>(p.header.ack + 2 + bit);
      int pos = seq_diff(seq, s.oldest_unacked);
      if (pos >= 0 && pos < outstanding(s)) bytes += ack_one(s, seq, now);
    }
  }

  bool progress = false;
  while (s.oldest_unacked != s.next_unsent && s.out[ring_index(s.oldest_unacked)].acked) {
    OutPacket& pk = s.out[ring_index(s.oldest_unacked)];
    if (pk.type == wire::Type::Fin) s.fin_acked = true;
    pk.in_use = false;
    s.oldest_unacked = static_cast<uint16_t>(s.oldest_unacked + 1);
    progress = true;
  }
  uint64_t cuts = s.cut_order;
  if (progress) {
    s.dup_acks = 0;
  } else if (p.header.type == wire::Type::State && bytes == 0 && p.header.ack == s.last_ack && outstanding(s) > 0) {
    on_duplicate_ack(s, now);
  }
  s.last_ack = p.header.ack;
  detect_losses(s);
  if (bytes > 0) {
    // An ack that shows a loss halves the window as it stood; it does not
    // also grow it.
    if (s.cut_order == cuts) s.ledbat.on_ack(bytes, p.header.timestamp_diff_us, now);
    // The receiver is hearing us: the timer runs from its latest news.
    s.retransmits = 0;
    s.rto_deadline_us = outstanding(s) > 0 ? now + s.rto_us : 0;
  }

  if (connecting) s.ctx->cb.on_state(s, SocketEvent::connected);
  if (s.want_writable && !ring_full(s) && !s.close_requested && s.phase == Phase::connected) {
    s.want_writable = false;
    s.ctx->cb.on_state(s, SocketEvent::writable);
  }
}

void on_timer(Socket& s, uint64_t now) {
  int limit = s.phase == Phase::syn_sent ? kMaxSynRetransmits : kMaxRetransmits;
  if (++s.retransmits > limit) {
    fail(s, SocketError::timed_out);
    return;
  }
  s.rto_deadline_us = 0;
  if (outstanding(s) == 0) {
    // Nothing in flight and the peer's window closed: its update may have
    // been lost, so one packet goes past the window to ask (its ack carries
    // the window as it is now).
    if (s.next_unsent == s.seq_nr || s.phase != Phase::connected) return;
    s.rto_us = std::min(s.rto_us * 2, kMaxRtoUs);
    transmit(s, s.out[ring_index(s.next_unsent)], s.next_unsent);
    s.next_unsent = static_cast<uint16_t>(s.next_unsent + 1);
    return;
  }
  s.rto_us = std::min(s.rto_us * 2, kMaxRtoUs);
  // The last resort: everything unacknowledged is taken as lost (selective
  // acks will spare what did arrive), the window halves as for any loss and
  // the oldest packet goes again at once.
  if (s.phase != Phase::syn_sent) s.ledbat.on_loss();
  for (uint16_t seq = s.oldest_unacked; seq != s.next_unsent; ++seq) {
    OutPacket& pk = s.out[ring_index(seq)];
    if (pk.acked || pk.need_resend) continue;
    pk.need_resend = true;
    ++s.resend_count;
  }
  s.in_flight = 0;
  s.cut_order = s.sends;
  s.resend_at_once = true;
  flush(s);
  if (s.rto_deadline_us == 0) s.rto_deadline_us = now + s.rto_us;
}

}  // namespace velk::utp
