// Bulk transfer in both directions over a hostile link: every byte arrives,
// once and in order.
#include <gtest/gtest.h>

#include "sim_link.h"

namespace velk::utp::test {
namespace {

uint8_t pattern(uint64_t i, uint8_t seed) {
  return static_cast<uint8_t>((i * 2654435761u >> 11) ^ (i >> 9) ^ seed);
}

// Writes `total` pattern bytes as fast as the socket takes them.
struct Source {
  Socket* socket = nullptr;
  uint8_t seed = 0;
  uint64_t total = 0;
  uint64_t written = 0;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(64 * 1024);
  size_t chunk_at = 0, chunk_end = 0;

  void pump() {
    while (written < total) {
      if (chunk_at == chunk_end) {
        chunk_end = static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - written));
        for (size_t i = 0; i < chunk_end; ++i) chunk[i] = pattern(written + i, seed);
        chunk_at = 0;
      }
      long n = write(*socket, chunk.data() + chunk_at, chunk_end - chunk_at);
      if (n <= 0) return;
      chunk_at += static_cast<size_t>(n);
      written += static_cast<uint64_t>(n);
      if (chunk_at != chunk_end) return;  // the socket is full: wait for writable
    }
  }
};

// Checks every byte against the pattern as it arrives.
struct Sink {
  uint8_t seed = 0;
  uint64_t received = 0;
  uint64_t first_bad = UINT64_MAX;

  void take(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
      if (data[i] != pattern(received + i, seed) && first_bad == UINT64_MAX) first_bad = received + i;
    received += length;
  }
};

TEST(UtpTransfer, FiftyMegabytesEachWayOverLossyReorderingDuplicatingLink) {
  constexpr uint64_t kBytes = 50ull << 20;
  SimLink link({.loss = 0.05, .duplicate = 0.05, .delay_us = 10'000, .jitter_us = 8'000}, 7);
  Source source[2];
  Sink sink[2];
  source[0].seed = 0x11, sink[1].seed = 0x11;
  source[1].seed = 0x77, sink[0].seed = 0x77;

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

  // Both close: each sees the other's end of stream and both sockets go away.
  close(*client);
  close(*link[1].accepted[0]);
  EXPECT_TRUE(link.run_until([&] { return link[0].destroyed.size() == 1 && link[1].destroyed.size() == 1; },
                             120'000'000));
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
