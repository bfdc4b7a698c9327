// An ack that claims a packet we never sent is a lie, or a stray from a
// connection that no longer exists: the datagram is dropped before any of
// its fields counts. Neither the peer's window, nor the flight, nor the loss
// detector may move, whether the socket still holds its send ring or gave it
// back after going idle.
#include <string>

#include "flights.h"
#include "internal.h"

namespace velk::utp::test {
namespace {

// Sends `packets` full packets and acknowledges each flight whole, until all
// of them are acknowledged; the last sequence number sent.
uint16_t send_all_acknowledged(HandPeer& h, Socket* s, size_t packets) {
  h.write_packets(packets);
  for (int round = 0; round < 20 && s->oldest_unacked != s->seq_nr; ++round) {
    h.advance(kRoundTrip);
    h.ack(h.data_seqs().back(), kWindow);
  }
  EXPECT_EQ(s->oldest_unacked, s->seq_nr) << "everything sent was acknowledged";
  EXPECT_EQ(s->out.capacity(), 32u);
  return before(s->next_unsent);
}

struct Forged {
  std::string name;
  int ack;                    // relative to the last packet sent
  std::vector<int> selective;  // packets shown held, relative to the last sent
  size_t mask_bytes = 0;
  uint32_t window = 0;  // closed: if the datagram counted, the next write would stall
};

std::vector<Forged> forged_acks() {
  std::vector<Forged> out = {
      {"ack one past the last packet sent", 1, {}},
      {"ack far past the last packet sent", 1000, {}},
      {"ack half the number space ahead", 32767, {}},
  };
  // The mask reports ack + 2 onwards; with everything acknowledged each of
  // its bits names a packet never sent.
  for (size_t bytes = wire::kSackUnit; bytes <= wire::kMaxSackBytes; bytes += wire::kSackUnit) {
    int last_bit = static_cast<int>(bytes * 8) - 1;
    // The window stays open, so that only the mask can do harm.
    out.push_back({"first bit of a " + std::to_string(bytes) + "-byte selective ack", 0, {2}, bytes, kWindow});
    out.push_back({"last bit of a " + std::to_string(bytes) + "-byte selective ack", 0, {2 + last_bit}, bytes, kWindow});
  }
  return out;
}

void send_forged(HandPeer& h, uint16_t last_sent, const Forged& f) {
  std::vector<uint16_t> held;
  for (int d : f.selective) held.push_back(static_cast<uint16_t>(last_sent + d));
  h.ack(static_cast<uint16_t>(last_sent + f.ack), f.window, held, f.mask_bytes);
}

TEST(UtpForgedAck, AnAckOfPacketsNeverSentChangesNothing) {
  for (bool released : {false, true}) {
    for (const Forged& f : forged_acks()) {
      SCOPED_TRACE(f.name + (released ? ", ring given back" : ", ring held"));
      HandPeer h;
      Socket* s = h.connect(kWindow);
      // Twice round the ring: every slot holds a packet sent before.
      send_all_acknowledged(h, s, 20);
      uint16_t last_sent = send_all_acknowledged(h, s, 20);
      ASSERT_GT(s->out.capacity(), PacketRing<OutPacket>::kFirstCapacity);
      if (released) {
        h.advance(kIdleRingsUs + 1);
        ASSERT_EQ(s->out.capacity(), 0u) << "an idle socket gives its send ring back";
      }
      size_t peer_window = s->peer_window;
      size_t from = h.count();

      send_forged(h, last_sent, f);
      EXPECT_EQ(h.count(), from) << "nothing is sent in answer";
      EXPECT_EQ(s->in_flight, 0u);
      EXPECT_EQ(s->resend_count, 0);
      EXPECT_EQ(s->peer_window, peer_window);

      // The next small write leaves at once.
      const uint8_t byte = 7;
      ASSERT_EQ(utp::write(*s, &byte, 1), 1);
      EXPECT_EQ(h.data_seqs(from), std::vector<uint16_t>{static_cast<uint16_t>(last_sent + 1)});
      EXPECT_EQ(h.errors, 0);
    }
  }
}

// With packets in flight, selective-ack bits past the last one sent must not
// pass for packets held far past a hole: the oldest would be taken as lost.
TEST(UtpForgedAck, SelectiveBitsPastTheFlightMarkNothingLost) {
  const Forged cases[] = {
      {"last bit of a 4-byte mask, past the flight", -16, {-16 + 2 + 31}, 4},
      {"a bit one past the flight", -16, {1}, 4},
      {"ack one past the flight", 1, {}},
      {"ack two behind the oldest in flight", -17, {}},
      {"ack far behind the flight", -1000, {}},
  };
  for (const Forged& f : cases) {
    SCOPED_TRACE(f.name);
    HandPeer h;
    Socket* s = h.connect(kWindow);
    std::vector<uint16_t> flight = flight_of(h, 16);
    ASSERT_EQ(flight.size(), 16u);
    h.advance(kRoundTrip);
    size_t in_flight = s->in_flight;
    size_t window = s->ledbat.window();
    size_t peer_window = s->peer_window;
    size_t from = h.count();

    send_forged(h, flight.back(), f);
    EXPECT_TRUE(resent(h, from, flight).empty()) << "nothing is taken as lost";
    EXPECT_EQ(s->in_flight, in_flight);
    EXPECT_EQ(s->ledbat.window(), window);
    EXPECT_EQ(s->peer_window, peer_window);
    EXPECT_EQ(s->oldest_unacked, flight.front());

    // The honest ack still counts in full.
    h.ack(flight.back(), kWindow);
    EXPECT_EQ(s->oldest_unacked, static_cast<uint16_t>(flight.back() + 1));
    EXPECT_EQ(h.errors, 0);
  }
}

}  // namespace
}  // namespace velk::utp::test
