// Bulk transfer in both directions over a hostile link: every byte arrives,
// once and in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "sim_link.h"

namespace velk::utp::test {
namespace {

// The stream's bytes repeat with a prime period, so a lost, repeated or
// misplaced packet (1,180 bytes) never lines up with the pattern; both ends
// copy and compare whole runs of it, which keeps the sanitizer build fast.
constexpr size_t kPeriod = 65521;
constexpr size_t kRun = 64 * 1024;

struct Pattern {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kPeriod + kRun);
  explicit Pattern(uint8_t seed) {
    for (size_t i = 0; i < kPeriod; ++i) bytes[i] = static_cast<uint8_t>((i * 2654435761u >> 11) ^ (i >> 9) ^ seed);
    std::copy(bytes.begin(), bytes.begin() + kRun, bytes.begin() + kPeriod);
  }
  const uint8_t* at(uint64_t offset) const { return bytes.data() + offset % kPeriod; }
};

// Writes `total` pattern bytes as fast as the socket takes them.
struct Source {
  Socket* socket = nullptr;
  const Pattern* pattern = nullptr;
  uint64_t total = 0;
  uint64_t written = 0;

  void pump() {
    while (written < total) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kRun, total - written));
      long taken = write(*socket, pattern->at(written), n);
      if (taken <= 0) return;
      written += static_cast<uint64_t>(taken);
      if (static_cast<size_t>(taken) < n) return;  // the socket is full: wait for writable
    }
  }
};

// Checks every byte against the pattern as it arrives.
struct Sink {
  const Pattern* pattern = nullptr;
  uint64_t received = 0;
  uint64_t first_bad = UINT64_MAX;

  void take(const uint8_t* data, size_t length) {
    for (size_t done = 0; done < length;) {
      size_t n = std::min(length - done, kRun);
      if (first_bad == UINT64_MAX && std::memcmp(data + done, pattern->at(received + done), n) != 0) {
        for (size_t i = 0; i < n; ++i)
          if (data[done + i] != pattern->at(received + done)[i]) {
            first_bad = received + done + i;
            break;
          }
      }
      done += n;
    }
    received += length;
  }
};

TEST(UtpTransfer, FiftyMegabytesEachWayOverLossyReorderingDuplicatingLink) {
  constexpr uint64_t kBytes = 50ull << 20;
  SimLink link({.loss = 0.05, .duplicate = 0.05, .delay_us = 10'000, .jitter_us = 8'000}, 7);
  const Pattern forth(0x11), back(0x77);
  Source source[2];
  Sink sink[2];
  source[0].pattern = sink[1].pattern = &forth;
  source[1].pattern = sink[0].pattern = &back;

  for (int i = 0; i < 2; ++i) {
    link[i].read = [&sink, i](Socket&, const uint8_t* d, size_t n) { sink[i].take(d, n); };
    link[i].state = [&source, i](Socket&, SocketEvent e) {
      if (e == SocketEvent::writable || e == SocketEvent::connected) source[i].pump();
    };
  }
  Socket* client = create_socket(*link[0].ctx);
  ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
  source[0].socket = client;
  source[0].total = kBytes;
  ASSERT_TRUE(link.run_until([&] { return !link[1].accepted.empty(); }, 5'000'000));
  source[1].socket = link[1].accepted[0];
  source[1].total = kBytes;
  source[1].pump();

  bool done = link.run_until([&] { return sink[0].received == kBytes && sink[1].received == kBytes; },
                             4ull * 3600 * 1'000'000);
  EXPECT_TRUE(done) << "received " << sink[1].received << " and " << sink[0].received;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(sink[i].received, kBytes);
    EXPECT_EQ(sink[i].first_bad, UINT64_MAX) << "side " << i << " corrupt from byte " << sink[i].first_bad;
  }
  EXPECT_TRUE(link[0].errors.empty());
  EXPECT_TRUE(link[1].errors.empty());
  EXPECT_EQ(link[0].largest_datagram, kDefaultMtu) << "full packets, none larger";
  EXPECT_EQ(link[1].largest_datagram, kDefaultMtu);

  // Both close: each sees the other's end of stream and both sockets go away.
  close(*client);
  close(*link[1].accepted[0]);
  EXPECT_TRUE(link.run_until([&] { return link[0].destroyed.size() == 1 && link[1].destroyed.size() == 1; },
                             120'000'000));
}

// What a 20 MB stream through a receiver that drops the tail of bursts came
// to: the bytes (checked against the pattern), the simulated time it took,
// the longest time without progress and how much the receiver's buffer lost.
struct TailDropRun {
  uint64_t received = 0;
  uint64_t first_bad = UINT64_MAX;
  uint64_t elapsed_us = 0;
  uint64_t longest_gap_us = 0;
  size_t dropped = 0;
  size_t errors = 0;
  double mib_per_s() const { return elapsed_us ? static_cast<double>(received) / elapsed_us * 1e6 / (1 << 20) : 0; }
};

struct TailDropReceiver {
  size_t buffer_datagrams = 150;
  bool ack_each_datagram = false;
  bool short_selective_ack = false;
};

TailDropRun send_through(const TailDropReceiver& receiver) {
  constexpr uint64_t kBytes = 20ull << 20;
  SimLink link({.delay_us = 50, .spacing_us = 2});
  link.restart(1, true, {.short_selective_ack = receiver.short_selective_ack});
  link[1].buffer_datagrams = receiver.buffer_datagrams;
  link[1].read_every_us = 500;
  link[1].ack_each_datagram = receiver.ack_each_datagram;
  const Pattern pattern(0x33);
  Source source{.pattern = &pattern, .total = kBytes};
  Sink sink{.pattern = &pattern};
  TailDropRun run;
  uint64_t start = link.now(), last_progress = link.now();
  link[1].read = [&](Socket&, const uint8_t* d, size_t n) {
    sink.take(d, n);
    run.longest_gap_us = std::max(run.longest_gap_us, link.now() - last_progress);
    last_progress = link.now();
  };
  link[0].state = [&](Socket&, SocketEvent e) {
    if (e == SocketEvent::writable || e == SocketEvent::connected) source.pump();
  };
  source.socket = create_socket(*link[0].ctx);
  EXPECT_EQ(connect(*source.socket, link[1].sa(), sizeof(sockaddr_in)), 0);
  link.run_until([&] { return sink.received == kBytes; }, 60'000'000);
  run.received = sink.received;
  run.first_bad = sink.first_bad;
  run.elapsed_us = link.now() - start;
  run.dropped = link[1].datagrams_dropped;
  run.errors = link[0].errors.size();
  return run;
}

void expect_intact_without_stalls(const TailDropRun& run) {
  EXPECT_EQ(run.received, 20ull << 20);
  EXPECT_EQ(run.first_bad, UINT64_MAX) << "corrupt from byte " << run.first_bad;
  EXPECT_GT(run.dropped, 100u) << "the buffer hardly overflowed: the case shows nothing";
  EXPECT_LT(run.longest_gap_us, 500'000u) << "a stall without progress";
  EXPECT_EQ(run.errors, 0u);
}

// A receiver whose socket buffer holds 150 datagrams, read in bursts, drops
// the tail of every larger burst, and the bursts arrive faster than it reads
// (one datagram every 2 us through the bottleneck). The sender must learn of
// those losses from what the receiver acks and resend them at once: the
// retransmission timeout (0.5 s at least) is the last resort, and each one is
// a stall. Receivers differ in how they ack, so both ways are run.
TEST(UtpTransfer, TwentyMegabytesThroughAReceiverThatDropsTheTailOfBursts) {
  struct Case {
    const char* name;
    bool ack_each_datagram;
  };
  for (Case c : {Case{"one ack per burst read", false}, Case{"an ack for every datagram", true}}) {
    SCOPED_TRACE(c.name);
    expect_intact_without_stalls(send_through({.ack_each_datagram = c.ack_each_datagram}));
  }
}

// The same receiver, reporting little: its selective ack covers only the 32
// packets after the one missing, so a burst's lost tail hides whatever it
// holds beyond. The sender must neither stall on what it cannot see nor
// resend it all; it keeps most of the speed it has against the full
// selective ack, with the buffer above and with the kernel's default one
// (about 92 datagrams).
TEST(UtpTransfer, ReceiverWithAShortSelectiveAckCostsLittleSpeed) {
  for (size_t buffer : {150u, 92u}) {
    SCOPED_TRACE("buffer of " + std::to_string(buffer) + " datagrams");
    TailDropRun full = send_through({.buffer_datagrams = buffer});
    TailDropRun short_sack = send_through({.buffer_datagrams = buffer, .short_selective_ack = true});
    expect_intact_without_stalls(full);
    expect_intact_without_stalls(short_sack);
    std::printf("buffer %zu: full %.1f MiB/s (gap %.1f ms), 4-byte %.1f MiB/s (gap %.1f ms)\n", buffer,
                full.mib_per_s(), full.longest_gap_us / 1e3, short_sack.mib_per_s(), short_sack.longest_gap_us / 1e3);
    EXPECT_GE(short_sack.mib_per_s(), 0.8 * full.mib_per_s())
        << "full: " << full.mib_per_s() << " MiB/s, short: " << short_sack.mib_per_s() << " MiB/s";
  }
}

TEST(UtpTransfer, DatagramsKeepToThePathMtu) {
  SimLink link({.mtu = 576});
  uint64_t got = 0;
  link[1].read = [&](Socket&, const uint8_t*, size_t n) { got += n; };
  Socket* client = create_socket(*link[0].ctx);
  ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
  ASSERT_TRUE(link.run_until([&] { return !link[0].connected.empty(); }, 5'000'000));
  std::vector<uint8_t> data(100'000, 1);
  ASSERT_EQ(write(*client, data.data(), data.size()), static_cast<long>(data.size()));
  ASSERT_TRUE(link.run_until([&] { return got == data.size(); }, 10'000'000));
  EXPECT_EQ(link[0].largest_datagram, 576u);
}

TEST(UtpTransfer, PartialWriteIsFollowedByWritable) {
  SimLink link;
  Socket* client = create_socket(*link[0].ctx);
  ASSERT_EQ(connect(*client, link[1].sa(), sizeof(sockaddr_in)), 0);
  ASSERT_TRUE(link.run_until([&] { return !link[0].connected.empty(); }, 5'000'000));
  uint64_t got = 0;
  link[1].read = [&](Socket&, const uint8_t*, size_t n) { got += n; };
  int writable = 0;
  link[0].state = [&](Socket&, SocketEvent e) { writable += e == SocketEvent::writable; };

  std::vector<uint8_t> big(4 << 20, 0xAB);
  long taken = write(*client, big.data(), big.size());
  ASSERT_GT(taken, 0);
  ASSERT_LT(static_cast<size_t>(taken), big.size());
  EXPECT_EQ(write(*client, big.data(), big.size()), 0) << "a full socket takes nothing";
  ASSERT_TRUE(link.run_until([&] { return writable == 1; }, 10'000'000));
  EXPECT_GT(write(*client, big.data(), big.size()), 0);
  link.run_for(1'000'000);
  EXPECT_GT(got, static_cast<uint64_t>(taken));
}

}  // namespace
}  // namespace velk::utp::test
