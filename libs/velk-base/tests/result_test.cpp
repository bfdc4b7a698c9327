/*
 * Checks that Result reports the right side, value or error, for distinct types, identical types
 * and void.
 */
#include "velk/base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return err(std::string("not a digit"));
  return c - '0';
}

TEST(Result, CarriesValueOrError) {
  auto good = parse_digit('7');
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  auto bad = parse_digit('x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, SameTypeForValueAndErrorStaysUnambiguous) {
  Result<std::string, std::string> v = std::string("value");
  // err wraps the string in Err, which selects the error constructor; a bare string becomes the
  // value.
  Result<std::string, std::string> e = err(std::string("error"));
  EXPECT_TRUE(v.ok());
  EXPECT_FALSE(e.ok());
  EXPECT_EQ(e.error(), "error");
}

TEST(Result, VoidResult) {
  // Default construction means success for the void form.
  Result<void, int> fine;
  Result<void, int> failed = err(5);
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(failed.error(), 5);
}

}  // namespace
}  // namespace velk
