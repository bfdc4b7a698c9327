// Once a connection stands, moving data allocates nothing: datagrams in and
// out, acks, the reorder ring and timeouts all use what the socket
// preallocated.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "velk/utp/utp.h"

namespace {
// Gates the tally: allocations made while this is false, such as those of setup and connecting,
// are not counted.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Replaces the global operator for the whole program. The default array form forwards here, so
// vectors and arrays are counted too. A request for 0 bytes asks malloc for 1, because malloc(0)
// may return null and would pass for exhausted memory.
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace velk::utp {
namespace {

// A link of fixed slots: the test's own plumbing allocates nothing either.
struct Link {
  static constexpr int kSlots = 4096;
  struct Slot {
    int to;
    size_t length;
    uint8_t bytes[1500];
  };
  Slot slots[kSlots];
  // The ring is empty when head equals tail, so one slot stays free and at most 4,095 datagrams
  // wait.
  int head = 0, tail = 0;
  uint64_t now = 1'000'000;
  uint32_t seed = 1;
  sockaddr_in addr[2];
  ContextPtr ctx[2];
  Socket* sock[2] = {};
  uint64_t received[2] = {};
  int drop_every = 0;  // lose every n-th datagram, so the reorder ring and resends run
  int sent = 0;
};

Link* g_link = nullptr;

Callbacks callbacks() {
  Callbacks cb;
  cb.send_to = [](Context& ctx, const uint8_t* d, size_t n, const sockaddr*, socklen_t) {
    Link& l = *g_link;
    int from = &ctx == l.ctx[0].get() ? 0 : 1;
    // One count serves both directions, and it advances only while dropping is on: with 17, the
    // 17th, 34th and so on vanish, whichever side sent them.
    if (l.drop_every && ++l.sent % l.drop_every == 0) return;
    if ((l.tail + 1) % Link::kSlots == l.head) return;  // full: lost
    Link::Slot& s = l.slots[l.tail];
    s.to = 1 - from;
    s.length = n;
    std::memcpy(s.bytes, d, n);
    l.tail = (l.tail + 1) % Link::kSlots;
  };
  cb.on_read = [](Socket& s, const uint8_t*, size_t n) { g_link->received[&s == g_link->sock[0] ? 0 : 1] += n; };
  cb.on_state = [](Socket&, SocketEvent) {};
  cb.on_error = [](Socket&, SocketError) {};
  cb.on_accept = [](Socket& s) { g_link->sock[1] = &s; };
  cb.now_microseconds = [](Context&) { return g_link->now; };
  cb.random = [](Context&) { return g_link->seed = g_link->seed * 1103515245 + 12345; };
  return cb;
}

// Each step also delivers the replies queued while it drains the ring, then moves the clock 10 ms.
// What the timeouts send waits for the next step.
void run(Link& l, int steps) {
  for (int i = 0; i < steps; ++i) {
    while (l.head != l.tail) {
      Link::Slot& s = l.slots[l.head];
      // The slot is given up before it is read, yet replies sent meanwhile cannot overwrite it: it
      // is now the one just before head, which the full check keeps free.
      l.head = (l.head + 1) % Link::kSlots;
      process_udp(*l.ctx[s.to], s.bytes, s.length, reinterpret_cast<sockaddr*>(&l.addr[1 - s.to]), sizeof(sockaddr_in));
      issue_deferred_acks(*l.ctx[s.to]);
    }
    l.now += 10'000;
    check_timeouts(*l.ctx[0]);
    check_timeouts(*l.ctx[1]);
  }
}

TEST(UtpHotPath, MovingDataAllocatesNothing) {
  auto link = std::make_unique<Link>();
  Link& l = *link;
  g_link = &l;
  for (int i = 0; i < 2; ++i) {
    l.addr[i] = {};
    l.addr[i].sin_family = AF_INET;
    l.addr[i].sin_port = htons(static_cast<uint16_t>(7000 + i));
    l.ctx[i] = context_create(callbacks(), nullptr);
  }
  l.sock[0] = create_socket(*l.ctx[0]);
  ASSERT_EQ(connect(*l.sock[0], reinterpret_cast<sockaddr*>(&l.addr[1]), sizeof(sockaddr_in)), 0);
  run(l, 5);
  ASSERT_NE(l.sock[1], nullptr);

  static uint8_t chunk[32 * 1024];
  l.drop_every = 17;
  g_allocations = 0;
  g_counting = true;
  for (int round = 0; round < 300; ++round) {
    for (int side = 0; side < 2; ++side) write(*l.sock[side], chunk, sizeof chunk);
    run(l, 1);
  }
  // Counting stops before the checks, so that nothing they allocate is included.
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // Up to 9,830,400 bytes are offered each way; requiring over 1,048,576 to arrive keeps a stalled
  // connection from passing with zero allocations.
  EXPECT_GT(l.received[0], 1u << 20);
  EXPECT_GT(l.received[1], 1u << 20);
  g_link = nullptr;
}

}  // namespace
}  // namespace velk::utp
