// Winding a stream down after our close: our FIN goes after the queued
// bytes; once it is acknowledged the socket waits for the peer to end its own
// stream, acknowledges that end, and stays a little longer to answer repeats,
// so a peer that finishes cleanly never meets a reset.
#include <algorithm>

#include "internal.h"

namespace velk::utp {

void let_go(Socket& s) {
  if (s.phase == Phase::dead) return;
  if (s.ack_pending) send_ack(s);  // it may answer the peer's FIN
  s.phase = Phase::dead;
  s.rto_deadline_us = 0;
  s.linger_deadline_us = 0;
  s.destroy_pending = true;
}

void maybe_finish(Socket& s) {
  if (s.phase != Phase::connected || !s.close_requested || s.hold_output) return;
  if (!s.fin_queued) {
    s.fin_queued = queue_control_packet(s, wire::Type::Fin);
    if (s.fin_queued) flush(s);
  }
  if (!s.fin_acked) return;
  uint64_t now = s.ctx->now();
  if (!s.eof_reported) {
    // Fin wait: the peer may still be sending, and its FIN is yet to come.
    if (s.linger_deadline_us == 0) s.linger_deadline_us = now + kFinWaitUs;
    return;
  }
  // Time wait: should our ack of the peer's FIN, or of anything before it,
  // be lost, the peer says it again; it is answered, not met with a reset.
  if (!s.time_wait) {
    s.time_wait = true;
    s.linger_deadline_us = now + std::clamp(2 * s.rto_us, kTimeWaitUs, kFinWaitUs);
  }
}

}  // namespace velk::utp
