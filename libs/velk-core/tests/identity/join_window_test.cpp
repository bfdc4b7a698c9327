/*
 * Checks who gets through an identity's join window and what shuts it. The fixture stores one
 * identity with an open window; the tests pass velk_join_window_check the time themselves and
 * compare its verdict and, where they matter, the stored record, the log and the recorded signals.
 * The window's state lives in that record, so the order of calls within a test matters: wrong
 * codes add up, and a window closed by one call refuses the next.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "store_fixture.h"
#include "velk/core/identity/join_window.h"

namespace {

class JoinWindowTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    db = std::make_unique<velk_identity_db>(env());
    velk_identity local = make_identity(1, "home", true);
    id = velk_identity_store(db.get(), &local);
    id->join_enabled = 1;
    std::strcpy(id->join_code, "123456");
    // The limit is inclusive: a request at 1000 still finds the window open, one at 1001 does not.
    id->join_expiry = 1000;
    std::memset(requester, 0x42, 32);
  }
  std::unique_ptr<velk_identity_db> db;
  velk_identity* id = nullptr;
  uint8_t requester[32];
};

TEST_F(JoinWindowTest, RightCodeParksTheRequest) {
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "123456", 1000), velk_join_verdict::pending);
  EXPECT_TRUE(id->join_enabled);
  // A longer code with the right beginning is refused, so a matching prefix is not enough.
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "1234567", 1000),
            velk_join_verdict::wrong_code);
}

TEST_F(JoinWindowTest, FifthWrongCodeClosesTheWindow) {
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "000000", 10), velk_join_verdict::wrong_code);
  }
  EXPECT_TRUE(id->join_enabled);
  EXPECT_EQ(id->wrong_join_codes, 4);
  EXPECT_TRUE(logged("join-identity request for 'home' rejected: wrong code (4/5)"));
  EXPECT_TRUE(admin_signals.empty());
  // The fifth call still answers wrong_code. The closing shows in the flag, the signal and the
  // log, and as not_enabled from the next call on.
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "000000", 10), velk_join_verdict::wrong_code);
  EXPECT_FALSE(id->join_enabled);
  EXPECT_EQ(admin_signals, std::vector<std::string>{"joinMode.locked"});
  EXPECT_TRUE(logged("join window for 'home' closed after repeated wrong codes"));
  // Closed: even the right code is refused now.
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "123456", 10), velk_join_verdict::not_enabled);
}

TEST_F(JoinWindowTest, ExpiryIsSeenByTheFirstLateRequest) {
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "123456", 1001), velk_join_verdict::not_enabled);
  EXPECT_TRUE(logged("join window for 'home' expired"));
  EXPECT_TRUE(logged("join-identity request rejected: join mode not enabled for 'home'"));
  EXPECT_EQ(app_signals, std::vector<std::string>{"identity"});
  id->join_enabled = 1;
  id->join_expiry = 0;  // no expiry
  std::strcpy(id->join_code, "123456");
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, "123456", 99999), velk_join_verdict::pending);
}

TEST_F(JoinWindowTest, AKnownSignerIsAlreadyJoinedWithoutTheWindow) {
  velk_identity_close_join_window(id);
  std::memcpy(id->signers[0].public_key, requester, 32);
  // A known signer is recognised whatever the state of the window, so neither the closed window
  // nor the null code matters.
  EXPECT_EQ(velk_join_window_check(db.get(), id, requester, nullptr, 5), velk_join_verdict::already_joined);
  uint8_t zero[32] = {};
  id->signers[0] = velk_signer{};
  EXPECT_EQ(velk_join_window_check(db.get(), id, zero, nullptr, 5), velk_join_verdict::not_enabled);
}

}  // namespace
