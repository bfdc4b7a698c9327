// What the sender does when the receiver's acks show little or stop: a
// 4-byte selective ack covers only the 32 packets after the one missing, so
// a lost run hides what the receiver holds past it; and a flight whose tail
// was lost brings no ack at all. The sender resends what the acks show
// missing, assumes nothing of what they cannot show, probes a stuck flight
// within a few round trips, and paces what it sends.
#include "flights.h"
#include "internal.h"

namespace velk::utp::test {
namespace {

constexpr size_t kShortMask = 4;  // bytes

TEST(UtpRecovery, ReceiverThatShowsLittleIsAnsweredFromWhatItShows) {
  HandPeer h;
  Socket* s = h.connect(kWindow);
  std::vector<uint16_t> f = flight_of(h, 64);
  ASSERT_EQ(f.size(), 64u);

  // The receiver got f[0..9], lost f[10..49] and holds f[50..63]: its mask,
  // f[11..42], shows nothing. The first missing packet goes at once; nothing
  // the ack cannot show is taken for lost.
  h.advance(kRoundTrip);
  size_t window = s->ledbat.window();
  size_t from = h.count();
  h.ack(f[9], kWindow, slice(f, 50, 64), kShortMask);
  EXPECT_EQ(resent(h, from, f), std::vector<uint16_t>{f[10]});
  EXPECT_EQ(s->ledbat.window(), window / 2);

  // The resend arrived; the receiver still holds nothing its mask (f[12..43])
  // shows. All it shows missing goes, in order, at once; past it, nothing.
  h.advance(kRoundTrip);
  from = h.count();
  h.ack(f[10], kWindow, slice(f, 50, 64), kShortMask);
  EXPECT_EQ(resent(h, from, f), slice(f, 11, 44));

  // Those arrived too: the mask (f[45..76]) reaches what the receiver holds.
  h.advance(kRoundTrip);
  from = h.count();
  h.ack(f[43], kWindow, slice(f, 50, 64), kShortMask);
  EXPECT_EQ(resent(h, from, f), slice(f, 44, 50));
  EXPECT_GE(s->ledbat.window(), window / 2) << "one cut for the whole run";
  // f[50..63] waited at the receiver for three round trips before an ack
  // could show them: that was no round trip of the path.
  EXPECT_LT(s->rtt_us, 2 * kRoundTrip);
  EXPECT_EQ(h.errors, 0);
}

TEST(UtpRecovery, StuckFlightIsProbedWithinAFewRoundTrips) {
  HandPeer h;
  Socket* s = h.connect(kWindow);
  std::vector<uint16_t> f = flight_of(h, 16);
  // f[0..3] arrive; the rest of the flight, and all that goes after it, is
  // lost: no ack comes again.
  h.advance(kRoundTrip);
  h.ack(f[3], kWindow);
  size_t window = s->ledbat.window();
  size_t from = h.count();
  h.advance(kRoundTrip);
  EXPECT_TRUE(resent(h, from, f).empty()) << "one round trip of silence is no loss";
  h.advance(2 * kRoundTrip);
  EXPECT_EQ(resent(h, from, f), std::vector<uint16_t>{f[4]}) << "the oldest packet, and only it";
  EXPECT_EQ(s->ledbat.window(), window) << "a probe is no loss yet";
  h.advance(10 * kRoundTrip);
  EXPECT_EQ(resent(h, from, f), std::vector<uint16_t>{f[4]}) << "one probe per silence";

  // The probe arrives, and nothing else did: everything sent before it is
  // lost, and goes again in order, ahead of new data.
  from = h.count();
  h.ack(f[4], kWindow);
  std::vector<uint16_t> after = h.data_seqs(from);
  ASSERT_GE(after.size(), 11u);
  EXPECT_EQ(slice(after, 0, 11), slice(f, 5, 16));
  EXPECT_EQ(s->ledbat.window(), window / 2);
  EXPECT_EQ(h.errors, 0);
}

// A receiver whose socket buffer takes a burst of 92 datagrams drops the
// rest of a larger one; slow start doubles the window each round trip.
TEST(UtpRecovery, AWindowGoesOutOverTheRoundTripNotAtOnce) {
  HandPeer h;
  Socket* s = h.connect(kWindow);
  std::vector<uint16_t> f = flight_of(h, 64);
  h.advance(kRoundTrip);
  size_t from = h.count();
  h.ack(f.back(), kWindow);  // the window doubles to 128 packets, all free
  ASSERT_GE(s->ledbat.window(), 128 * HandPeer::kPacket);
  EXPECT_EQ(h.data_seqs(from).size(), kBurstPackets);
  h.advance(kRoundTrip / 10);
  size_t sent = h.data_seqs(from).size();
  EXPECT_GT(sent, kBurstPackets);
  EXPECT_LT(sent, 128u);
  h.advance(kRoundTrip / 2);
  EXPECT_EQ(h.data_seqs(from).size(), 128u) << "the window went out within the round trip";
}

}  // namespace
}  // namespace velk::utp::test
