// The window the peer advertises in every header caps what the sender has in
// flight: never more bytes than it allows, nothing while it is closed except
// one packet per retransmission timeout to ask again, and on as it opens.
#include "hand_peer.h"

namespace velk::utp::test {
namespace {

constexpr uint32_t kPacket = HandPeer::kPacket;

// Flights of data, each acknowledged whole a round trip later, under a
// window that changes half way. Once the congestion window has grown past
// the peer's, the peer's is what a flight fills.
TEST(UtpPeerWindow, NeverMoreInFlightThanThePeerAllows) {
  struct Case {
    const char* name;
    uint32_t window[2];  // for the first rounds, then the last
    size_t last_flight;  // packets
  };
  const Case cases[] = {
      {"five packets and a bit", {5 * kPacket + 100, 5 * kPacket + 100}, 5},
      {"one packet", {kPacket, kPacket}, 1},
      {"shrinks from twelve packets to three", {12 * kPacket, 3 * kPacket}, 3},
      {"grows from one packet to nine", {kPacket, 9 * kPacket}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer h;
    h.connect(c.window[0]);
    size_t from = h.count();
    h.write_packets(300);
    size_t flight = 0;
    for (int round = 0; round < 10; ++round) {
      uint32_t window = c.window[round < 5 ? 0 : 1];
      std::vector<uint16_t> seqs = h.data_seqs(from);
      ASSERT_FALSE(seqs.empty()) << "round " << round;
      EXPECT_LE(seqs.size() * kPacket, window) << "round " << round;
      flight = seqs.size();
      from = h.count();
      h.advance(HandPeer::kRoundTrip);
      h.ack(seqs.back(), c.window[round + 1 < 5 ? 0 : 1]);
    }
    EXPECT_EQ(flight, c.last_flight);
    EXPECT_EQ(h.errors, 0);
  }
}

TEST(UtpPeerWindow, ClosedWindowHoldsEverythingButOneProbePerTimeout) {
  HandPeer h;
  h.connect(0);  // the peer has no room at all
  size_t from = h.count();
  h.write_packets(20);
  EXPECT_TRUE(h.data_seqs(from).empty()) << "nothing goes into a closed window";
  h.advance(400'000);
  EXPECT_TRUE(h.data_seqs(from).empty());
  // Its update may have been lost: after the retransmission timeout one
  // packet goes to ask, and its ack tells the window as it is. While the
  // window stays closed, one packet per timeout.
  uint16_t probe = 0;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    h.advance(200'000);
    std::vector<uint16_t> probes = h.data_seqs(from);
    ASSERT_EQ(probes.size(), 1u);
    probe = probes[0];
    from = h.count();
    h.ack(probe, 0);
    h.advance(400'000);
    EXPECT_TRUE(h.data_seqs(from).empty()) << "too soon for the next probe";
  }

  // The window opens: data flows within it.
  h.ack(probe, 2 * kPacket);
  std::vector<uint16_t> flight = h.data_seqs(from);
  EXPECT_EQ(flight.size(), 2u);
  EXPECT_EQ(flight.at(0), static_cast<uint16_t>(probe + 1));
  EXPECT_EQ(h.errors, 0);
}

}  // namespace
}  // namespace velk::utp::test
