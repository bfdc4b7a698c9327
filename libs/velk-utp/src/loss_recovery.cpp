// What acks and silence tell the sender: packets acknowledged in order and
// selectively, the round-trip time, which packets are lost, the
// retransmission timeout for real silence and a probe for a stuck flight.
//
// A receiver's selective ack may show only part of what it holds (a 4-byte
// mask covers the 32 packets after the one missing). Packets past its reach
// are neither held nor lost to the sender until an ack says which: they stay
// in flight and are not resent. Resends of what the acks do show lost keep
// the receiver answering, and each answer reaches further.
#include <algorithm>

#include "internal.h"

namespace velk::utp {

namespace {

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
  OutPacket& pk = s.out[seq];
  if (!pk.in_use || pk.acked || pk.transmissions == 0) return 0;
  pk.acked = true;
  // Karn: a resent packet's ack cannot tell which copy it answers, so it
  // gives no round-trip time. Nor does a packet past the previous ack's
  // reach: it may have waited at the receiver, for long, before an ack
  // could show it.
  bool shown_at_once = s.last_ack_saw_all || seq_diff(seq, s.last_ack_reach) <= 0;
  if (pk.transmissions == 1 && shown_at_once) sample_rtt(s, now - pk.sent_us);
  // As a sign of what arrived after what, a resend's ack counts unless it
  // may answer an earlier copy still on its way: it came within half a round
  // trip of a resend made soon after the first send. Taken for the resend's,
  // it would mark packets lost that are on their way too.
  if (pk.transmissions == 1 || now - pk.sent_us >= s.rtt_us / 2 || pk.sent_us - pk.first_sent_us >= 2 * s.rtt_us) {
    note_delivered(s, pk.order);
    s.delivered_sent_us = std::max(s.delivered_sent_us, pk.sent_us);
  }
  if (pk.need_resend) {
    pk.need_resend = false;
    --s.resend_count;
  } else {
    s.in_flight -= wire_size(pk);
  }
  return wire_size(pk);
}

// A lost packet leaves the flight at once: what it took of the window is
// free for its resend.
void mark_lost(Socket& s, OutPacket& pk) {
  pk.need_resend = true;
  ++s.resend_count;
  s.in_flight -= wire_size(pk);
  // One cut per round of losses: a packet sent before the last cut belonged
  // to the window that cut already answered. A lost resend starts a round.
  if (pk.order > s.cut_order) {
    s.ledbat.on_loss();
    s.cut_order = s.recovery_order = s.sends;
    s.resend_at_once = true;
  }
}

// A packet the ack can report on is lost once kDupAcksForLoss packets sent
// after it were received. Counting by transmission order rather than by
// sequence number also finds a resend that was lost in turn. After a loss
// was found (or the oldest packet resent for silence), once anything sent
// since has arrived, whatever was sent before (by more than a quarter round
// trip, room for reordering) and is still reported missing is lost too: its
// round trip is over, and waiting for three more arrivals past each hole
// would resend one packet per round trip.
void detect_losses(Socket& s, bool sees_all, uint16_t reach) {
  uint64_t threshold = s.delivered[kDupAcksForLoss - 1];
  bool recovering = s.recovery_order != 0 && s.delivered[0] > s.recovery_order;
  uint64_t overtaken_before_us = s.delivered_sent_us - std::min(s.delivered_sent_us, s.rtt_us / 4);
  for (uint16_t seq = s.oldest_unacked; seq != s.next_unsent; ++seq) {
    if (!sees_all && seq_diff(seq, reach) > 0) break;  // the ack says nothing of these
    OutPacket& pk = s.out[seq];
    if (pk.acked || pk.need_resend) continue;
    if (pk.order < threshold || (recovering && pk.order <= s.recovery_order && pk.sent_us <= overtaken_before_us)) {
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
  OutPacket& oldest = s.out[s.oldest_unacked];
  if (++s.dup_acks < kDupAcksForLoss || oldest.need_resend || now - oldest.sent_us < s.rtt_us) return;
  s.dup_acks = 0;
  mark_lost(s, oldest);
}

// The oldest packet goes again at once, with no window cut of its own: the
// silence may have been a receiver busy elsewhere. Whatever was sent before
// it and the receiver still misses once it arrives is lost then (see
// detect_losses), and that cuts the window.
void resend_oldest(Socket& s) {
  OutPacket& oldest = s.out[s.oldest_unacked];
  if (!oldest.need_resend) {
    oldest.need_resend = true;
    ++s.resend_count;
    s.in_flight -= wire_size(oldest);
  }
  s.recovery_order = s.sends;
  s.resend_at_once = true;
  flush(s);
}

void on_retransmission_timeout(Socket& s, uint64_t now) {
  int limit = s.phase == Phase::syn_sent ? kMaxSynRetransmits : kMaxRetransmits;
  if (++s.retransmits > limit) {
    fail(s, SocketError::timed_out);
    return;
  }
  s.rto_deadline_us = 0;
  s.rto_us = std::min(s.rto_us * 2, kMaxRtoUs);
  // The timeout answers this silence; no probe follows it.
  s.probe_deadline_us = 0;
  s.probed = true;
  if (outstanding(s) == 0) {
    // Nothing in flight and the peer's window closed: its update may have
    // been lost, so one packet goes past the window to ask (its ack carries
    // the window as it is now).
    if (s.next_unsent == s.seq_nr || s.phase != Phase::connected) return;
    transmit(s, s.next_unsent);
    s.next_unsent = static_cast<uint16_t>(s.next_unsent + 1);
    return;
  }
  // Silence for a whole timeout: the window halves, as for any loss, once
  // per timeout. Only the oldest packet goes again: the receiver may hold
  // much of the rest past what its acks can show, and its ack tells.
  if (s.phase != Phase::syn_sent) {
    s.ledbat.on_loss();
    s.cut_order = s.sends;
  }
  resend_oldest(s);
  if (s.rto_deadline_us == 0) s.rto_deadline_us = now + s.rto_us;
}

// No ack with news for a few round trips while packets are out: the tail of
// the flight was lost, or the receiver holds only packets its acks cannot
// show and has nothing new to say. One probe per silence, far sooner than
// the retransmission timeout, which still counts the silence.
void on_probe_timeout(Socket& s) {
  s.probe_deadline_us = 0;
  s.probed = true;
  if (s.phase != Phase::connected || outstanding(s) == 0) return;
  resend_oldest(s);
}

}  // namespace

bool acks_only_what_was_sent(const Socket& s, const PacketView& p) {
  // The ack lies in [last acked, last sent]: one behind the oldest packet
  // still out, up to the newest. Distances are taken unsigned from the last
  // acked, so an ack behind it, or half the number space away, cannot pass
  // for one within the flight.
  const uint16_t last_acked = static_cast<uint16_t>(s.oldest_unacked - 1);
  const size_t flight = static_cast<size_t>(outstanding(s));
  if (static_cast<uint16_t>(p.header.ack - last_acked) > flight) return false;
  for (size_t bit = 0; p.sack && bit < p.sack_length * 8; ++bit) {
    if (!(p.sack[bit / 8] >> (bit % 8) & 1)) continue;
    const size_t held = static_cast<uint16_t>(p.header.ack - last_acked) + 2 + bit;
    if (held > flight) return false;
  }
  return true;
}

uint64_t probe_timeout(const Socket& s) {
  return std::clamp(2 * s.rtt_us + s.rtt_var_us, kMinProbeUs, std::max(kMinProbeUs, s.rto_us));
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
  // Without a selective ack the receiver holds nothing past the first
  // missing packet; with one, it reports on the packets its mask covers.
  bool sees_all = p.sack == nullptr;
  uint16_t reach = static_cast<uint16_t>(p.header.ack + 1 + p.sack_length * 8);
  // How far past the first missing packet the receiver holds one.
  size_t held_past_hole = 0;
  if (p.sack) {
    for (size_t bit = 0; bit < p.sack_length * 8; ++bit) {
      if (!(p.sack[bit / 8] >> (bit % 8) & 1)) continue;
      held_past_hole = bit + 1;
      uint16_t seq = static_cast<uint16_t>(p.header.ack + 2 + bit);
      int pos = seq_diff(seq, s.oldest_unacked);
      if (pos >= 0 && pos < outstanding(s)) bytes += ack_one(s, seq, now);
    }
  }

  bool progress = false;
  while (s.oldest_unacked != s.next_unsent && s.out[s.oldest_unacked].acked) {
    OutPacket& pk = s.out[s.oldest_unacked];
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
  s.last_ack_saw_all = sees_all;
  s.last_ack_reach = reach;
  // A mask with no bit set: the receiver holds packets, all past its reach
  // (a mask comes only with packets held).
  if (p.sack && held_past_hole == 0 && seq_diff(static_cast<uint16_t>(s.next_unsent - 1), reach) > 0)
    held_past_hole = p.sack_length * 8 + 1;
  // The receiver holds a packet sent that far after the first missing one:
  // no reordering goes so far, the first one is lost.
  if (held_past_hole >= kFarPastHole && outstanding(s) > 0 &&
      s.oldest_unacked == static_cast<uint16_t>(p.header.ack + 1)) {
    OutPacket& first = s.out[s.oldest_unacked];
    if (!first.need_resend && first.transmissions == 1) mark_lost(s, first);
  }
  detect_losses(s, sees_all, reach);
  if (bytes > 0) {
    // An ack that shows a loss halves the window as it stood; it does not
    // also grow it.
    if (s.cut_order == cuts) s.ledbat.on_ack(bytes, p.header.timestamp_diff_us, now);
    // The receiver is hearing us: the timers run from its latest news.
    s.retransmits = 0;
    s.rto_deadline_us = outstanding(s) > 0 ? now + s.rto_us : 0;
    s.probed = false;
    s.probe_deadline_us = outstanding(s) > 0 && s.phase == Phase::connected ? now + probe_timeout(s) : 0;
  }

  if (connecting) s.ctx->cb.on_state(s, SocketEvent::connected);
  if (s.want_writable && !ring_full(s) && !s.close_requested && s.phase == Phase::connected) {
    s.want_writable = false;
    s.ctx->cb.on_state(s, SocketEvent::writable);
  }
}

void on_timers(Socket& s, uint64_t now) {
  if (s.rto_deadline_us != 0 && now >= s.rto_deadline_us) {
    on_retransmission_timeout(s, now);
  } else if (s.probe_deadline_us != 0 && now >= s.probe_deadline_us) {
    on_probe_timeout(s);
  }
  // Packets held back by the pace go as their time comes.
  if (s.phase == Phase::connected && has_held_packets(s)) flush(s);
}

}  // namespace velk::utp
