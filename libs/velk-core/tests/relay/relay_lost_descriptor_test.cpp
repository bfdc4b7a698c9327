// A relay control descriptor closed behind the client's back: the loop tells
// the client, which goes on as after a lost control connection.
#include <string>

#include "relay_fixture.h"
#include "velk/core/loop.h"

namespace velk_test {
namespace {

TEST_F(relay_clients, AControlDescriptorClosedBehindItsBackIsALostConnection) {
  relays->add(endpoint.c_str());
  connect_first(bytes{10, 9, 8, 7, 6, 5, 4, 3, 2, 1});
  int fd = first().fd;
  ::close(fd);
  velk_loop loop(core.get());
  ASSERT_TRUE(loop.turn());
  EXPECT_EQ(first().state, VELK_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(first().fd, -1);
  EXPECT_TRUE(log.contains("relay control connection fd " + std::to_string(fd) + " was closed behind its back (relay " +
                           endpoint + ")"))
      << log.str();
  ASSERT_TRUE(loop.turn());
  EXPECT_FALSE(log.contains("no service owns it"));
  // It connects again after the usual wait.
  for (int i = 0; i < 12 && first().state != VELK_RELAY_CONNECTING; ++i) tick();
  EXPECT_EQ(first().state, VELK_RELAY_CONNECTING);
  EXPECT_GE(accept_one(), 0);
}

}  // namespace
}  // namespace velk_test
