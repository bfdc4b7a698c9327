// An ack that names a packet before the first one this socket ever sent
// (behind its first number, or half the number space away) names a packet
// never sent too: it must change nothing, its closed window included.
#include <string>

#include "flights.h"
#include "internal.h"

namespace velk::utp::test {
namespace {

TEST(UtpForgedAck, AnAckBehindTheFirstPacketSentChangesNothing) {
  struct Case {
    std::string name;
    int ack;  // relative to the last packet sent
  };
  // A young connection: 4 packets sent after the SYN, all acknowledged.
  const Case cases[] = {
      {"ack 100 before the SYN", -100},
      {"ack 1000 before the SYN", -1000},
      {"ack half the number space away (+32768)", 32768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer h;
    Socket* s = h.connect(kWindow);
    const uint16_t first = h.sent().at(0).header.seq;  // the SYN's number
    h.write_packets(4);
    for (int round = 0; round < 20 && s->oldest_unacked != s->seq_nr; ++round) {
      h.advance(kRoundTrip);
      h.ack(h.data_seqs().back(), kWindow);
    }
    ASSERT_EQ(s->oldest_unacked, s->seq_nr);
    uint16_t last_sent = static_cast<uint16_t>(s->next_unsent - 1);
    ASSERT_LT(seq_diff(last_sent, first), 10) << "only a handful of packets were ever sent";
    size_t peer_window = s->peer_window;
    // Closed window: if the datagram counted, the next write stalls.
    h.ack(static_cast<uint16_t>(last_sent + c.ack), 0);
    EXPECT_EQ(s->peer_window, peer_window) << "a datagram acking a packet never sent moved the peer's window";
    size_t from = h.count();
    const uint8_t byte = 7;
    ASSERT_EQ(utp::write(*s, &byte, 1), 1);
    EXPECT_EQ(h.data_seqs(from).size(), 1u) << "the next write stalls behind the forged closed window";
  }
}

}  // namespace
}  // namespace velk::utp::test
