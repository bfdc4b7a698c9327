// A failed accept() on the core-to-core listen socket is logged and the core
// goes on: running out of descriptors must not end it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"
#include "velk/core/net/connection_pool.h"

namespace velk_test {
namespace {

// A core with its connection pool, and a client socket dialling it.
class ListenSocket : public testing::Test {
 protected:
  void SetUp() override {
    core = make_core();
    velk_core_connection_pool_init(core.get());
    pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  }
  // A socket connected to the core's listen port on loopback; -1 when refused.
  int dial_core() const {
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(core->listen_port);
    if (connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(client);
      return -1;
    }
    return client;
  }

  log_capture log;
  temp_dir dir;
  std::unique_ptr<velk_core> core;
  velk_tcp_pool* pool = nullptr;
};

TEST_F(ListenSocket, AcceptFailureIsLoggedAndTheCoreGoesOn) {
  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(0, true, false);

  const int client = dial_core();
  ASSERT_GE(client, 0);
  velk_poll_set set;
  listener.collect(set);
  ASSERT_EQ(::poll(set.entries().data(), set.entries().size(), 2000), 1);

  // No descriptor left for the accepted connection.
  int lowest_free = dup(0);
  ::close(lowest_free);
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  listener.serve(set);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(log.contains("on accept: Too many open files")) << log.str();
  EXPECT_EQ(pool->at(0), nullptr);

  // Once descriptors are free again the waiting peer is taken.
  listener.serve(set);
  EXPECT_NE(pool->at(0), nullptr);
  ::close(client);
}

// Two people's Velk started at once may both find the usual port free and
// then race for it: the one that loses listens at a free port (and its codes
// carry that one) when told it may; otherwise a taken port ends the core, as
// a server configured for one port expects.
TEST_F(ListenSocket, ATakenPortGivesWayToAFreeOneOnlyWhenAllowed) {
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t size = sizeof at;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&at), &size), 0);
  const uint16_t taken = ntohs(at.sin_port);

  EXPECT_EXIT(
      {
        velk_tcp_listen_socket strict(core.get(), pool);
        strict.open(taken, false, false);
      },
      testing::ExitedWithCode(1), "");

  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(taken, false, true);
  EXPECT_NE(core->listen_port, 0);
  EXPECT_NE(core->listen_port, taken);
  EXPECT_TRUE(log.contains("Port " + std::to_string(taken) + " is taken; listening at a free one instead"))
      << log.str();
  const int client = dial_core();
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);
  ::close(holder);
}

}  // namespace
}  // namespace velk_test
