/*
 * Covers the in-memory Value: how it compares and copies, how map entries are looked up and
 * changed, and how it prints. No bytes are encoded here; diagnostic gives the text form that the
 * expectations are written against.
 */
#include "velk/cbor/value.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

namespace velk::cbor {
namespace {

TEST(Value, StructuralEquality) {
  const Value a = Value::map({{Value::text("k"), Value::array({Value::integer(1), Value::tag(2, Value::null())})}});
  Value b = a;
  EXPECT_EQ(a, b);
  // Reaches through map, array and tag by references, so the assignment changes b itself at the
  // innermost level.
  b.as_map()[0].second.as_array()[1].as_tag().inner() = Value::boolean(false);
  EXPECT_NE(a, b);  // the copy was deep
  EXPECT_EQ(diagnostic(a), "{\"k\": [1, 2(null)]}");

  // Kinds are compared as well as numbers: 1 and 1.0 have different encodings, 01 and f93c00.
  EXPECT_NE(Value::integer(1), Value::floating(1.0));
  EXPECT_NE(Value::tag(1, Value::null()), Value::tag(2, Value::null()));
  // Entry order matters for maps; only canonicalisation reorders.
  EXPECT_NE(Value::map({{Value::integer(1), Value::null()}, {Value::integer(2), Value::null()}}),
            Value::map({{Value::integer(2), Value::null()}, {Value::integer(1), Value::null()}}));
  // Floats compare by bit pattern, like their encodings.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A plain == on doubles would give the opposite answer here and on the next line: NaN differs
  // from itself and 0.0 equals -0.0.
  EXPECT_EQ(Value::floating(nan), Value::floating(nan));
  EXPECT_NE(Value::floating(0.0), Value::floating(-0.0));
}

// The integer key 1 is not found as "1", and a value that is not a map gives null instead of
// failing. The pointer leads to the stored entry, so writing through it changes the map, here at
// index 1, the first of the two "a" entries.
TEST(Value, FindTakesTheFirstTextKey) {
  Value m = Value::map({{Value::integer(1), Value::text("int key")},
                        {Value::text("a"), Value::integer(1)},
                        {Value::text("a"), Value::integer(2)}});
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(m.find("a")->as_integer(), 1);
  EXPECT_EQ(m.find("1"), nullptr);
  EXPECT_EQ(Value::array().find("a"), nullptr);
  *m.find("a") = Value::text("changed");
  EXPECT_EQ(m.as_map()[1].second.as_text(), "changed");
}

TEST(Value, DiagnosticForms) {
  struct Case {
    Value v;
    const char* diag;
  };
  const Case cases[] = {
      {Value(), "null"},
      {Value::integer(kIntegerMin), "-18446744073709551616"},
      {Value::integer(kIntegerMax), "18446744073709551615"},
      {Value::bytes({0xDE, 0xAD}), "h'dead'"},
      {Value::text("a\"b\\\n\x01"), "\"a\\\"b\\\\\\n\\u0001\""},
      {Value::floating(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Value::floating(100000.0), "100000.0"},
      {Value::floating(1e21), "1.0e+21"},
      {Value::floating(0.1), "0.1"},
      {Value::tag(18446744073709551615ull, Value::boolean(true)), "18446744073709551615(true)"},
      {Value::map({{Value::array(), Value::map()}}), "{[]: {}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic(c.v), c.diag);
}

}  // namespace
}  // namespace velk::cbor
