/*
 * Checks the conversion between CBOR values and JSON text in both directions. Bytes have no JSON
 * type and travel as an object with the single key __buf holding hex. The round-trip table records
 * where the way back gives another value than the start, and the later tests cover input that one
 * of the two directions refuses.
 */
#include "velk/document/json_form.h"

#include <cmath>

#include <gtest/gtest.h>

#include "model_fixtures.h"

namespace velk::document {
namespace {

using namespace testing;

// value and read_back are separate because the trip can lose something: NaN returns as null, and a
// repeated key returns once.
struct RoundTrip {
  const char* name;
  cbor::Value value;
  std::string text;      // cbor_to_json_string
  cbor::Value read_back;  // json_string_to_cbor of the text
};

TEST(JsonForm, RoundTrips) {
  // 2^64 - 1 and INT64_MIN keep their exact digits. -2^64 lies below the signed range, so it is
  // written as a float and reads back as one.
  const cbor::Integer two64 = cbor::Integer(1) << 64;
  const std::vector<RoundTrip> cases = {
      {"bytes", B({0x00, 0xff}), R"({"__buf":"00ff"})", B({0x00, 0xff})},
      {"empty bytes", B({}), R"({"__buf":""})", B({})},
      {"max integer", I(two64 - 1), "18446744073709551615", I(two64 - 1)},
      {"min int64", I(INT64_MIN), "-9223372036854775808", I(INT64_MIN)},
      {"below int64", I(-two64), "-1.8446744073709552e+19", F(-18446744073709551616.0)},
      {"float 1.0", F(1.0), "1.0", F(1.0)},
      {"float 1.5", F(1.5), "1.5", F(1.5)},
      {"nan", F(std::nan("")), "null", cbor::Value::null()},
      {"infinity", F(INFINITY), "null", cbor::Value::null()},
      {"text escapes", T("a\"\n"), R"("a\"\n")", T("a\"\n")},
      {"scalars", A({Bool(true), Bool(false), cbor::Value::null()}), "[true,false,null]",
       A({Bool(true), Bool(false), cbor::Value::null()})},
      {"sorted keys", M({{"b", I(1)}, {"a", I(2)}}), R"({"a":2,"b":1})", M({{"a", I(2)}, {"b", I(1)}})},
      {"last duplicate wins", M({{"a", I(1)}, {"a", I(2)}}), R"({"a":2})", M({{"a", I(2)}})},
      {"nested", M({{"d", M({{"__buf", I(5)}})}, {"e", A({B({1})})}}),
       R"({"d":{"__buf":5},"e":[{"__buf":"01"}]})", M({{"d", M({{"__buf", I(5)}})}, {"e", A({B({1})})}})},
      {"__buf with a second key stays a map", M({{"__buf", T("00")}, {"x", I(1)}}),
       R"({"__buf":"00","x":1})", M({{"__buf", T("00")}, {"x", I(1)}})},
  };
  for (const auto& c : cases) {
    auto text = cbor_to_json_string(c.value);
    // Stops at the first failing row, because the lines below read the result and have no text or
    // value without it.
    ASSERT_TRUE(text.ok()) << c.name;
    EXPECT_EQ(*text, c.text) << c.name;
    auto back = json_string_to_cbor(*text);
    ASSERT_TRUE(back.ok()) << c.name;
    EXPECT_EQ(*back, c.read_back) << c.name;
  }
}

TEST(JsonForm, BufHexReading) {
  // Upper-case digits are read as well, although the writer produces lower case.
  EXPECT_EQ(json_string_to_cbor(R"({"__buf":"00FF"})").value(), B({0x00, 0xff}));
  struct Bad {
    std::string text, message;
  };
  // An odd number of digits is reported with the length, a wrong digit with the character. The
  // last row shows that the error also comes out of a buffer nested in an array.
  for (const auto& c : std::vector<Bad>{
           {R"({"__buf":"abc"})", "invalid __buf hex: odd length: 3"},
           {R"({"__buf":"0z"})", "invalid __buf hex: invalid char 'z'"},
           {R"([{"__buf":"zz"}])", "invalid __buf hex: invalid char 'z'"},
       }) {
    auto r = json_string_to_cbor(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, JsonConvError::Kind::InvalidBufHex);
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(JsonForm, ValuesWithoutAJsonForm) {
  // The tag sits inside a map, so the error has to travel up from the nested value; no partial
  // result is returned.
  auto tagged = cbor_to_json(M({{"a", cbor::Value::tag(1, T("x"))}}));
  ASSERT_FALSE(tagged.ok());
  EXPECT_EQ(tagged.error(), JsonConvError::unsupported("tag 1"));
  EXPECT_EQ(tagged.error().display(), "unsupported value: tag 1");

  // JSON object keys are text only, so the integer key 1 is refused and not turned into "1".
  cbor::Map m = {{I(1), T("x")}};
  auto non_text = cbor_to_json(A({cbor::Value::map(m)}));
  ASSERT_FALSE(non_text.ok());
  EXPECT_EQ(non_text.error().kind, JsonConvError::Kind::NonTextKey);
}

TEST(JsonForm, TextThatIsNotJsonReportsThePosition) {
  // The line break moves x to the second line, and two spaces put it in column 3.
  auto r = json_string_to_cbor("{\"a\":\n  x}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JsonConvError::Kind::Json);
  EXPECT_NE(r.error().text.find(" at line 2 column 3"), std::string::npos) << r.error().text;
  EXPECT_TRUE(r.error().display().starts_with("json: "));
}

TEST(JsonForm, NumbersReadAsIntegersOrFloats) {
  EXPECT_EQ(json_string_to_cbor("-5").value(), I(-5));
  // This is 2^64, one more than the largest integer that is kept, so it becomes a float.
  EXPECT_EQ(json_string_to_cbor("18446744073709551616").value(), F(18446744073709551616.0));
  // The exponent alone makes this a float, even though 100 is a whole number.
  EXPECT_EQ(json_string_to_cbor("1e2").value(), F(100.0));
}

}  // namespace
}  // namespace velk::document
