// What the sender does about a lost packet: three duplicate acks, a
// selective ack showing three later packets received, or the retransmission
// timeout each resend it at once and halve the congestion window, once per
// round of losses; a resend that is lost in turn is found the same way.
// The congestion window is read from the socket itself.
#include "flights.h"
#include "internal.h"

namespace velk::utp::test {
namespace {

TEST(UtpLoss, LostPacketIsResentAtOnceAndTheWindowHalves) {
  struct Case {
    const char* name;
    // Acks that do not yet show the loss, then the one that does.
    void (*prepare)(HandPeer&, const std::vector<uint16_t>&);
    void (*reveal)(HandPeer&, const std::vector<uint16_t>&);
    size_t lost;  // index in the flight
  };
  const Case cases[] = {
      {"three duplicate acks",
       [](HandPeer& h, const std::vector<uint16_t>& f) {
         h.advance(kRoundTrip);
         for (int i = 0; i < 3; ++i) h.ack(f[0], kWindow);  // progress, then two duplicates
       },
       [](HandPeer& h, const std::vector<uint16_t>& f) { h.ack(f[0], kWindow); },
       1},
      {"a selective ack showing three later packets",
       [](HandPeer& h, const std::vector<uint16_t>& f) {
         h.advance(kRoundTrip);
         h.ack(before(f[0]), kWindow, slice(f, 1, 3));  // two later ones: not yet
       },
       [](HandPeer& h, const std::vector<uint16_t>& f) { h.ack(before(f[0]), kWindow, slice(f, 1, 4)); },
       0},
      {"the retransmission timeout",
       [](HandPeer& h, const std::vector<uint16_t>&) { h.advance(kRoundTrip); },
       [](HandPeer& h, const std::vector<uint16_t>&) { h.advance(500'000); },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandPeer h;
    Socket* s = h.connect(kWindow);
    std::vector<uint16_t> flight = flight_of(h, 16);
    ASSERT_EQ(flight.size(), 16u);
    size_t from = h.count();
    c.prepare(h, flight);
    ASSERT_TRUE(resent(h, from, flight).empty()) << "nothing is taken as lost too early";
    size_t window = s->ledbat.window();

    from = h.count();
    c.reveal(h, flight);
    std::vector<uint16_t> again = resent(h, from, flight);
    EXPECT_EQ(again.empty() ? -1 : again[0], flight[c.lost]) << "resent at once";
    EXPECT_EQ(s->ledbat.window(), window / 2);
    EXPECT_EQ(h.errors, 0);
  }
}

// A resend can be lost too. Three packets sent after it arriving show it, as
// for any packet, and it starts a new round of losses: the window halves
// again.
TEST(UtpLoss, LostResendIsFoundByWhatWasSentAfterIt) {
  HandPeer h;
  Socket* s = h.connect(kWindow);
  std::vector<uint16_t> flight = flight_of(h, 16);
  h.advance(kRoundTrip);
  size_t from = h.count();
  h.ack(before(flight[0]), kWindow, slice(flight, 1, 4));
  ASSERT_EQ(resent(h, from, flight), std::vector<uint16_t>{flight[0]});

  // The rest of the flight arrives, the resend does not; the freed window
  // carries new packets, and three of them arrive.
  from = h.count();
  h.ack(before(flight[0]), kWindow, slice(flight, 1, 16));
  std::vector<uint16_t> fresh = h.data_seqs(from);
  ASSERT_GE(fresh.size(), 3u);
  EXPECT_TRUE(resent(h, from, flight).empty()) << "not yet taken as lost again";
  h.advance(kRoundTrip);
  size_t window = s->ledbat.window();
  from = h.count();
  std::vector<uint16_t> received = slice(flight, 1, 16);
  received.insert(received.end(), fresh.begin(), fresh.begin() + 3);
  h.ack(before(flight[0]), kWindow, received);
  EXPECT_EQ(resent(h, from, flight), std::vector<uint16_t>{flight[0]});
  EXPECT_EQ(s->ledbat.window(), window / 2);
}

// Packets lost from one window are one congestion event: the window halves
// once. Their resends go at once, in order and ahead of new data: each fills
// a hole below what the receiver holds, so no window holds it back.
TEST(UtpLoss, LossesOfOneWindowHalveItOnce) {
  HandPeer h;
  Socket* s = h.connect(kWindow);
  std::vector<uint16_t> flight = flight_of(h, 16);
  h.advance(kRoundTrip);
  size_t window = s->ledbat.window();
  size_t from = h.count();
  h.ack(before(flight[0]), kWindow, slice(flight, 3, 7));  // 0, 1 and 2 are missing
  std::vector<uint16_t> next = h.data_seqs(from);
  ASSERT_GE(next.size(), 3u);
  EXPECT_EQ(slice(next, 0, 3), slice(flight, 0, 3));
  EXPECT_EQ(resent(h, from, flight), slice(flight, 0, 3)) << "each lost packet goes once";
  EXPECT_EQ(s->ledbat.window(), window / 2);

  from = h.count();
  h.ack(before(flight[0]), kWindow, slice(flight, 3, 16));
  EXPECT_TRUE(resent(h, from, flight).empty()) << "what is on its way again is not lost again";
  EXPECT_GE(s->ledbat.window(), window / 2) << "the same losses cut the window once";
}

}  // namespace
}  // namespace velk::utp::test
