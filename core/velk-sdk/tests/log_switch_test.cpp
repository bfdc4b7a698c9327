/*
 * Checks log_switch_on against real environment variables: presence alone decides, so "0" and an
 * empty value both count as on, and the first answer for a name stands even after the variable is
 * removed or added.
 */
#include "velk/sdk/log_switch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace velk::sdk {
namespace {

TEST(LogSwitchTest, OnWhenTheVariableExistsAndReadOncePerProcess) {
  ::setenv("VELK_TEST_SWITCH_SET", "0", 1);
  ::setenv("VELK_TEST_SWITCH_EMPTY", "", 1);
  ::unsetenv("VELK_TEST_SWITCH_UNSET");
  EXPECT_TRUE(log_switch_on("VELK_TEST_SWITCH_SET"));
  EXPECT_TRUE(log_switch_on("VELK_TEST_SWITCH_EMPTY"));
  EXPECT_FALSE(log_switch_on("VELK_TEST_SWITCH_UNSET"));

  // The first reading holds for the rest of the process.
  ::unsetenv("VELK_TEST_SWITCH_SET");
  ::setenv("VELK_TEST_SWITCH_UNSET", "1", 1);
  EXPECT_TRUE(log_switch_on("VELK_TEST_SWITCH_SET"));
  EXPECT_FALSE(log_switch_on("VELK_TEST_SWITCH_UNSET"));
}

}  // namespace
}  // namespace velk::sdk
