// Descriptors 0 to 2 are descriptors like any other: a program that embeds
// the core may close its standard input, and the next socket then takes
// descriptor 0. An app slot or a link on it is served, and closed when done,
// not taken for a bad descriptor and left out of the poll set.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "test_support.h"
#include "velk/core/app/app_server.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/events.h"
#include "velk/core/loop.h"
#include "velk/core/net/connection_pool.h"

namespace {

class standard_descriptor : public ::testing::Test {
 protected:
  standard_descriptor() {
    velk_event_queue_reset();
    velk_app_slots_reset();
    core = velk_test::make_core();
    saved_stdin = ::dup(0);
  }
  ~standard_descriptor() override {
    velk_app_slots_reset();
    if (other_end >= 0) ::close(other_end);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
  }

  // One end of a socket pair moved onto descriptor 0; the other end is kept.
  int socket_on_stdin() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(::dup2(pair[0], 0), 0);
    ::close(pair[0]);
    other_end = pair[1];
    return 0;
  }

  // The far end hangs up; the loop turns until the descriptor's owner has
  // seen it (the hang-up makes it readable, so no turn waits).
  void hang_up_and_turn() {
    ::close(other_end);
    other_end = -1;
    velk_loop loop(core.get());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(loop.turn());
  }

  velk_test::log_capture log;
  velk_test::temp_dir dir;
  std::unique_ptr<velk_core> core;
  int saved_stdin = -1;
  int other_end = -1;
};

TEST_F(standard_descriptor, AnAppSlotOnDescriptorZeroIsServedAndClosed) {
  ASSERT_EQ(velk_app_slots_allocate_rings(), 0);
  core->services.apps = velk_make_app_server(core.get());
  int slot = velk_app_slot_take(socket_on_stdin(), -1);
  ASSERT_GE(slot, 0);
  hang_up_and_turn();
  EXPECT_FALSE(log.contains("bad fd")) << log.str();
  EXPECT_FALSE(velk_app_slot_at(slot)->connected) << "the app hung up";
  EXPECT_LT(::fcntl(0, F_GETFD), 0) << "the slot's socket on descriptor 0 is closed with it";
}

TEST_F(standard_descriptor, ALinkOnDescriptorZeroIsPolled) {
  velk_core_connection_pool_init(core.get());
  auto* pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  uint8_t a[32] = {1}, b[32] = {2};
  velk_connection* link = pool->init_connection(a, b);
  link->context_state = VELK_CTX_CONNECTED;
  link->protocol_state = VELK_PS_VELK_RUNNING;
  link->fd = socket_on_stdin();
  link->send = velk_tcp_write;
  hang_up_and_turn();
  EXPECT_FALSE(log.contains("stale sockfd")) << log.str();
  EXPECT_EQ(link->fd, -1) << "the peer's hang-up was read: the link closed";
}

}  // namespace
