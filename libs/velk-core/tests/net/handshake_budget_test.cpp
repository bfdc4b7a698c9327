// A burst of hellos does not stall the loop: once a turn has spent its
// handshake budget, the pool leaves the remaining unfinished connections'
// input in their sockets, and the next turn starts with them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "test_support.h"
#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/events.h"
#include "velk/core/net/connection_pool.h"
#include "velk/core/net/handshake_format.h"

using namespace velk_test;

namespace {

// Every look at the clock finds it 10 ms later: each handshake read "costs"
// 10 ms, so a 20 ms budget admits one connection per turn.
uint64_t g_budget_clock = 0;
uint64_t budget_clock_ms() { return g_budget_clock += 10; }

class HandshakeBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    static_assert(kVelkHandshakeTurnBudgetMs == 20, "the clock below is paced for a 20 ms budget");
    velk_event_queue_reset();
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
    velk_clock_set({nullptr, budget_clock_ms});
  }
  void TearDown() override {
    velk_clock_use_system();
    for (int fd : peers) ::close(fd);
  }

  // An accepted connection whose peer has sent a hello the core refuses, so
  // a connection that was served is free again.
  velk_connection* accepted_with_bad_hello(uint8_t source) {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    peers.push_back(pair[1]);
    EXPECT_EQ(pool->accept(pair[0], 0x0100007Fu + (uint32_t{source} << 24), 1000),
              velk_tcp_pool::accept_result::accepted);
    std::vector<uint8_t> hello(velk_c2c::kHelloSize, 0);
    EXPECT_EQ(::write(pair[1], hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    for (int i = 0; i < kVelkPoolSize; ++i) {
      if (pool->slot(i)->fd == pair[0] && pool->slot(i)->context_state != VELK_CTX_FREE) return pool->slot(i);
    }
    return nullptr;
  }

  void turn() {
    velk_poll_set set;
    pool->collect(set);
    ASSERT_GT(::poll(set.entries().data(), set.entries().size(), 0), 0);
    pool->serve(set);
  }

  log_capture log;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
  std::vector<int> peers;
};

TEST_F(HandshakeBudget, ConnectionsPastTheBudgetWaitAndThenGoFirst) {
  velk_connection* c0 = accepted_with_bad_hello(1);
  velk_connection* c1 = accepted_with_bad_hello(2);
  velk_connection* c2 = accepted_with_bad_hello(3);
  auto served = [](const velk_connection* c) { return c->context_state == VELK_CTX_FREE; };

  turn();
  EXPECT_TRUE(served(c0));
  EXPECT_FALSE(served(c1));
  EXPECT_FALSE(served(c2));

  // A new connection in a lower slot does not overtake the deferred ones.
  velk_connection* c3 = accepted_with_bad_hello(4);
  ASSERT_EQ(c3, c0);
  turn();
  EXPECT_TRUE(served(c1));
  EXPECT_FALSE(served(c2));
  EXPECT_FALSE(served(c3));

  turn();
  EXPECT_TRUE(served(c2));
  EXPECT_FALSE(served(c3));
  turn();
  EXPECT_TRUE(served(c3));
  EXPECT_TRUE(log.contains("Bad connection attempt"));
}

}  // namespace
