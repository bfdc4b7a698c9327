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

TEST(ListenSocket, AcceptFailureIsLoggedAndTheCoreGoesOn) {
  log_capture log;
  temp_dir dir;
  auto core = make_core();
  velk_core_connection_pool_init(core.get());
  auto* pool = static_cast<velk_tcp_pool*>(core->services.pool.get());
  velk_tcp_listen_socket listener(core.get(), pool);
  listener.open(0, true);

  int client = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(core->listen_port);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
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

}  // namespace
}  // namespace velk_test
