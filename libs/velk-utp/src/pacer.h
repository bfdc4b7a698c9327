// Spreads a window's packets over the round trip instead of sending them
// back to back: a receiver that drains its socket buffer between bursts, or
// a queue on the path, drops the tail of any burst larger than it holds
// (the kernel's default buffer takes about 92 datagrams), and slow start
// would send bursts of hundreds. A credit of bytes fills at the pace rate,
// up to one burst; a packet goes while there is credit.
//
// The library has no timer of its own: held packets go when the caller next
// calls in (an ack, a write, its periodic timeout check), so a caller that
// comes back seldom sends a burst per call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk::utp {

class Pacer {
 public:
  // Adds the credit earned since the last call at `bytes_per_us`, up to
  // `burst_bytes`. A rate of 0 (no round trip measured yet) gives a burst.
  void refill(uint64_t now_us, double bytes_per_us, size_t burst_bytes);
  bool ready() const { return credit_ > 0; }
  void spend(size_t bytes) { credit_ -= static_cast<double>(bytes); }

 private:
  double credit_ = 0;
  uint64_t last_us_ = 0;
};

}  // namespace velk::utp
