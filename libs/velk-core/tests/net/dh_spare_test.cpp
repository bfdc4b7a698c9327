// The server's key pair made ahead: made only after one was taken, never
// handed out twice, dropped when it waits too long, and as good as a pair
// made on the spot.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "../../src/net/dh.h"
#include "velk/core/platform.h"

using namespace velk_c2c;

namespace {

using value = std::array<uint8_t, kDhSize>;

class DhSpare : public ::testing::Test {
 protected:
  void SetUp() override { velk_platform_install_defaults(); }
  velk_dh_spare spare;
};

TEST_F(DhSpare, MadeOnlyAfterATakeAndNeverHandedOutTwice) {
  spare.refill(10);
  EXPECT_FALSE(spare.held()) << "a core that never answered a hello makes no key";

  value first{};
  ASSERT_TRUE(spare.take(first.data()));
  EXPECT_FALSE(spare.held());
  spare.refill(10);
  EXPECT_TRUE(spare.held());
  spare.refill(10);  // a second refill keeps the held pair

  value second{};
  ASSERT_TRUE(spare.take(second.data()));
  EXPECT_FALSE(spare.held());
  EXPECT_NE(first, second);

  value third{};
  ASSERT_TRUE(spare.take(third.data()));  // none held: made on the spot
  EXPECT_NE(third, second);
  EXPECT_NE(third, first);
}

TEST_F(DhSpare, DroppedUnusedOnceOlderThanItsMaximumAge) {
  value v{};
  ASSERT_TRUE(spare.take(v.data()));
  spare.refill(100);
  spare.expire(100 + velk_dh_spare::kMaxAgeSeconds);
  EXPECT_TRUE(spare.held());
  spare.expire(100 + velk_dh_spare::kMaxAgeSeconds + 1);
  EXPECT_FALSE(spare.held());
  spare.refill(200);
  EXPECT_FALSE(spare.held()) << "an idle core does not make the next one";
}

TEST_F(DhSpare, PairMadeAheadAgreesWithThePeer) {
  value unused{};
  ASSERT_TRUE(spare.take(unused.data()));
  spare.refill(1);
  value server_public{};
  velk_dh_ptr server = spare.take(server_public.data());
  ASSERT_TRUE(server);
  value client_public{};
  velk_dh_ptr client = velk_dh_start(client_public.data());
  ASSERT_TRUE(client);
  ASSERT_EQ(velk_dh_read_peer(client.get(), server_public.data(), kDhSize), 0);
  ASSERT_EQ(velk_dh_read_peer(server.get(), client_public.data(), kDhSize), 0);
  value client_secret{};
  value server_secret{};
  ASSERT_EQ(velk_dh_secret(client.get(), client_secret.data()), 0);
  ASSERT_EQ(velk_dh_secret(server.get(), server_secret.data()), 0);
  EXPECT_EQ(client_secret, server_secret);
}

}  // namespace
