// What a socket costs in memory. Its rings start small and grow as its
// stream needs room, so a new or idle socket holds a few tens of KB, and one
// that went quiet after moving a lot gives its rings back. Once the rings
// have grown, moving data allocates nothing: datagrams in and out, acks, the
// reorder ring and timeouts all use what the socket holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "velk/utp/utp.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_live_bytes{0};  // allocated through new and not yet deleted

void* allocate(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void release(void* p) {
  if (!p) return;
  g_live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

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

void run(Link& l, int steps) {
  for (int i = 0; i < steps; ++i) {
    while (l.head != l.tail) {
      Link::Slot& s = l.slots[l.head];
      l.head = (l.head + 1) % Link::kSlots;
      process_udp(*l.ctx[s.to], s.bytes, s.length, reinterpret_cast<sockaddr*>(&l.addr[1 - s.to]), sizeof(sockaddr_in));
      issue_deferred_acks(*l.ctx[s.to]);
    }
    l.now += 10'000;
    check_timeouts(*l.ctx[0]);
    check_timeouts(*l.ctx[1]);
  }
}

// Both ends of a link; the sockets are made by `connect_pair`.
class UtpMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    link_ = std::make_unique<Link>();
    g_link = link_.get();
    for (int i = 0; i < 2; ++i) {
      l().addr[i] = {};
      l().addr[i].sin_family = AF_INET;
      l().addr[i].sin_port = htons(static_cast<uint16_t>(7000 + i));
      l().ctx[i] = context_create(callbacks(), nullptr);
    }
  }
  void TearDown() override { g_link = nullptr; }

  Link& l() { return *link_; }
  void connect_pair() {
    l().sock[0] = create_socket(*l().ctx[0]);
    ASSERT_EQ(connect(*l().sock[0], reinterpret_cast<sockaddr*>(&l().addr[1]), sizeof(sockaddr_in)), 0);
    run(l(), 5);
    ASSERT_NE(l().sock[1], nullptr);
  }
  // `bytes` (up to 1 MB) each way, with every 17th datagram lost, `rounds`
  // times.
  void move_data(int rounds, size_t bytes = 32 * 1024) {
    static uint8_t chunk[1 << 20];
    l().drop_every = 17;
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < 2; ++side) write(*l().sock[side], chunk, bytes);
      run(l(), 1);
    }
    l().drop_every = 0;
  }

  std::unique_ptr<Link> link_;
};

TEST_F(UtpMemory, NewAndIdleSocketsHoldAFewTensOfKilobytes) {
  constexpr long kPerSocket = 32 * 1024;
  long before = g_live_bytes;
  Socket* dialling = create_socket(*l().ctx[0]);
  ASSERT_EQ(connect(*dialling, reinterpret_cast<sockaddr*>(&l().addr[1]), sizeof(sockaddr_in)), 0);
  EXPECT_LT(g_live_bytes - before, kPerSocket) << "a new socket";
  close(*dialling);
  run(l(), 5);
  ASSERT_LT(g_live_bytes - before, 1024) << "the closed socket is gone (the context keeps its tables)";

  connect_pair();
  for (int i = 0; i < 20; ++i) {
    for (int side = 0; side < 2; ++side) write(*l().sock[side], reinterpret_cast<const uint8_t*>("ping"), 4);
    run(l(), 10);
  }
  ASSERT_EQ(l().received[0] + l().received[1], 2u * 20 * 4);
  EXPECT_LT(g_live_bytes - before, 2 * kPerSocket) << "two sockets that move little";

  move_data(20, 1 << 20);
  ASSERT_GT(l().received[0], 1u << 20);
  EXPECT_GT(g_live_bytes - before, 2 << 20) << "the rings grew: the case shows nothing";
  run(l(), 1100);  // 11 s without traffic
  EXPECT_LT(g_live_bytes - before, 2 * kPerSocket) << "sockets gone quiet";
}

TEST_F(UtpMemory, MovingDataAllocatesOnlyWhileTheRingsGrow) {
  connect_pair();
  g_allocations = 0;
  g_counting = true;
  move_data(300);
  long growing = g_allocations.exchange(0);
  move_data(300);
  g_counting = false;
  // Two rings per socket, each doubling from 8 packets to 1,024.
  EXPECT_LE(growing, 2 * 2 * 8);
  EXPECT_EQ(g_allocations.load(), 0) << "once the rings have grown";
  EXPECT_GT(l().received[0], 2u << 20);
  EXPECT_GT(l().received[1], 2u << 20);
}

}  // namespace
}  // namespace velk::utp
