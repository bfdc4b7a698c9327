// Flights of packets between a socket and the hand peer, for tests of what
// the sender does as acks come or stop: grow a flight by slow start, and
// pick out what of it was sent again.
#pragma once

#include <vector>

#include "hand_peer.h"
#include "packet.h"

namespace velk::utp::test {

inline constexpr uint32_t kWindow = 1 << 20;  // the peer's: never the limit here
inline constexpr uint64_t kRoundTrip = HandPeer::kRoundTrip;

// Slow start from two packets, each flight acknowledged whole a round trip
// later, until a flight of `packets` is out (64 at most: more would not go
// at once); that flight.
inline std::vector<uint16_t> flight_of(HandPeer& h, size_t packets) {
  size_t from = h.count();
  h.write_packets(600);
  for (;;) {
    std::vector<uint16_t> flight = h.data_seqs(from);
    if (flight.size() >= packets || flight.empty()) return flight;
    from = h.count();
    h.advance(kRoundTrip);
    h.ack(flight.back(), kWindow);
  }
}

inline uint16_t before(uint16_t seq) { return static_cast<uint16_t>(seq - 1); }

// The packets of `flight` sent again from the `from`-th datagram on (new
// data may go too, as acks free the window).
inline std::vector<uint16_t> resent(const HandPeer& h, size_t from, const std::vector<uint16_t>& flight) {
  std::vector<uint16_t> out;
  for (uint16_t seq : h.data_seqs(from))
    if (seq_diff(seq, flight.back()) <= 0) out.push_back(seq);
  return out;
}

inline std::vector<uint16_t> slice(const std::vector<uint16_t>& flight, size_t first, size_t end) {
  return std::vector<uint16_t>(flight.begin() + static_cast<long>(first), flight.begin() + static_cast<long>(end));
}

}  // namespace velk::utp::test
