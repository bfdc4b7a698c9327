#include "velk/core/platform.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

TEST(Platform, FileHooksMissingLogAndFail) {
  velk_test::log_capture log;
  velk_fs_set_open(nullptr);
  velk_fs_set_remove(nullptr);
  EXPECT_EQ(velk_fs_open("x"), -1);
  EXPECT_EQ(velk_fs_remove("x"), -1);
  EXPECT_EQ(log.str(), "velk_fs not initialised properly\nvelk_fs not initialised properly\n");
  velk_platform_set_printf(nullptr);
  EXPECT_EQ(velk_platform_printf("dropped %d", 1), 0);
}

TEST(Platform, RandomSourceFillsWholeBuffers) {
  uint8_t a[4096] = {}, b[4096] = {};
  EXPECT_EQ(velk_getrandom_source(a, sizeof a), 0);
  EXPECT_EQ(velk_getrandom_source(b, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(velk_getrandom_source(nullptr, 0), 0);
}

using PlatformDeathTest = ::testing::Test;

TEST_F(PlatformDeathTest, MissingOrFailingRandomSourceAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buffer[8];
  EXPECT_DEATH(
      {
        velk_platform_set_random_source(nullptr);
        velk_platform_fill_random(nullptr, buffer, sizeof buffer);
      },
      "");
  EXPECT_DEATH(
      {
        velk_platform_set_random_source([](void*, size_t) { return -1; });
        velk_platform_fill_random(nullptr, buffer, sizeof buffer);
      },
      "");
}

}  // namespace
