/*
 * Pins down canonical encoding by comparing exact hex output, or diagnostic text where entry order
 * is easier to read that way. The tests build small Values, run them through to_canonical_cbor or
 * canonicalize, and cover number widths, key order, nesting, repeated keys, the size limit and
 * error results. The last test calls the key comparison and the key encoding directly.
 */
#include "velk/cbor/canonical.h"

#include <gtest/gtest.h>

#include <limits>

#include "hex.h"
#include "velk/cbor/codec.h"

namespace velk::cbor {
namespace {

using test::hex;

Value t(const char* s) { return Value::text(s); }
Value i(Integer v) { return Value::integer(v); }

std::string canonical_hex(const Value& v) {
  auto out = to_canonical_cbor(v);
  // A gtest ASSERT needs a function returning void, so the failure is only recorded here and an
  // empty string returned.
  EXPECT_TRUE(out);
  return out ? hex(*out) : "";
}

TEST(Canonical, VectorsOfPreferredSerialisation) {
  struct Case {
    Value value;
    const char* hex;
  };
  // Floats take the shortest form that keeps the value: 1.5 fits a half, 100000 exceeds the half
  // maximum of 65504 and takes a single, 1.1 needs the full double. Integers up to 23 sit in the
  // head byte itself, while 24 needs one more.
  const Case cases[] = {
      {Value::floating(1.5), "f93e00"},
      {Value::floating(100000.0), "fa47c35000"},
      {Value::floating(1.1), "fb3ff199999999999a"},
      {i(23), "17"},
      {i(24), "1818"},
      {i(-1), "20"},
      {i(kIntegerMax), "1bffffffffffffffff"},
      {i(kIntegerMin), "3bffffffffffffffff"},
      {Value::floating(std::numeric_limits<double>::quiet_NaN()), "f97e00"},
      {Value::floating(std::numeric_limits<double>::infinity()), "f97c00"},
      {Value::floating(-0.0), "f98000"},
      {Value::map(), "a0"},
      {Value::array(), "80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(diagnostic(c.value));
    EXPECT_EQ(canonical_hex(c.value), c.hex);
  }
}

TEST(Canonical, MapKeysOrderBytewiseNotLengthFirst) {
  // Length-first order would put -1 (20) before 1000 (19 03 e8).
  EXPECT_EQ(canonical_hex(Value::map({{i(-1), t("a")}, {i(1000), t("b")}})),
            "a2" "1903e8" "6162" "20" "6161");
  // Mixed kinds: 10, -1, h'00', "a".
  const Value mixed = Value::map({{t("a"), i(4)},
                                  {Value::bytes({0x00}), i(3)},
                                  {i(-1), i(2)},
                                  {i(10), i(1)}});
  // The first key bytes are 0a, 20, 41 and 61, which settles the order across kinds.
  EXPECT_EQ(canonical_hex(mixed), "a4" "0a01" "2002" "410003" "616104");
}

TEST(Canonical, ClaimMapOrder) {
  const Value create = Value::map({{t("intent"), t("create")}, {t("type"), t("x")}, {t("time"), i(5)}});
  // The text head grows with the length, so the four-letter keys (64) precede intent (66); time
  // precedes type at the second letter.
  EXPECT_EQ(diagnostic(canonicalize(create)), "{\"time\": 5, \"type\": \"x\", \"intent\": \"create\"}");
  const Value edit = Value::map({{t("intent"), t("edit")}, {t("root"), t("r")}, {t("time"), i(5)}});
  EXPECT_EQ(diagnostic(canonicalize(edit)), "{\"root\": \"r\", \"time\": 5, \"intent\": \"edit\"}");
}

TEST(Canonical, EntryOrderDoesNotChangeTheBytesAndNestedMapsAreSorted) {
  auto inner = [](bool flip) {
    return flip ? Value::map({{t("y"), i(2)}, {t("x"), i(1)}}) : Value::map({{t("x"), i(1)}, {t("y"), i(2)}});
  };
  auto doc = [&](bool flip) {
    Map m{{t("arr"), Value::array({inner(flip), i(3), i(1)})},
          {t("tag"), Value::tag(42, inner(flip))},
          {t("val"), inner(flip)}};
    // The outer entries are reversed as well as the inner ones, so both levels have to be sorted
    // for the bytes to match.
    if (flip) std::reverse(m.begin(), m.end());
    return Value::map(std::move(m));
  };
  const std::string a = canonical_hex(doc(false));
  EXPECT_EQ(a, canonical_hex(doc(true)));
  // Arrays keep their order; every nested map is sorted.
  EXPECT_EQ(diagnostic(canonicalize(doc(true))),
            "{\"arr\": [{\"x\": 1, \"y\": 2}, 3, 1], \"tag\": 42({\"x\": 1, \"y\": 2}), "
            "\"val\": {\"x\": 1, \"y\": 2}}");
}

TEST(Canonical, RepeatedKeysAreAllKeptInTheirOrder) {
  const Value m = Value::map({{t("b"), i(1)}, {t("a"), i(2)}, {t("b"), i(3)}, {t("a"), i(4)}});
  // Sorting is stable and looks at the key alone: a keeps values 2 then 4, b keeps 1 then 3.
  EXPECT_EQ(canonical_hex(m), "a4" "616102" "616104" "616201" "616203");
  // A map of one entry stays as it is.
  EXPECT_EQ(canonical_hex(Value::map({{t("k"), Value::map({{t("z"), i(0)}})}})), "a1616ba1617a00");
}

TEST(Canonical, InputIsNotChanged) {
  const Value m = Value::map({{t("b"), i(1)}, {t("a"), i(2)}});
  const Value copy = m;
  ASSERT_TRUE(to_canonical_cbor(m));
  // Equality compares entries in the order held, so sorting m in place would show up here.
  EXPECT_EQ(m, copy);
}

TEST(Canonical, SizeLimitIsSixteenMebibytes) {
  // A byte string of n >= 65536 bytes encodes in n + 5 bytes.
  const size_t fits = kMaxCanonicalSize - 5;
  auto ok = to_canonical_cbor(Value::bytes(ByteString(fits, 0xAB)));
  ASSERT_TRUE(ok);
  // The limit is inclusive: exactly kMaxCanonicalSize bytes pass, and one more fails, reporting
  // the size it would have had.
  EXPECT_EQ(ok->size(), kMaxCanonicalSize);
  auto over = to_canonical_cbor(Value::bytes(ByteString(fits + 1, 0xAB)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CanonicalError::Kind::Oversized);
  EXPECT_EQ(over.error().size, kMaxCanonicalSize + 1);
}

TEST(Canonical, OutOfRangeIntegerIsAnEncodeError) {
  // The value is 2^64, one past the range; placing it in an array also shows that an inner item's
  // error reaches the result.
  auto r = to_canonical_cbor(Value::array({i(kIntegerMax + 1)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CanonicalError::Kind::Encode);
  EXPECT_EQ(r.error().message, "integer out of range");
}

TEST(Canonical, KeyComparison) {
  const std::vector<uint8_t> a{0x61, 0x61}, ab{0x61, 0x61, 0x62}, b{0x61, 0x62}, hi{0xF5};
  EXPECT_TRUE(key_bytes_less(a, ab));   // prefix first
  EXPECT_FALSE(key_bytes_less(ab, a));
  EXPECT_TRUE(key_bytes_less(ab, b));   // first differing byte decides
  EXPECT_TRUE(key_bytes_less(b, hi));   // bytes are unsigned
  EXPECT_FALSE(key_bytes_less(a, a));
  // encode_key_bytes keeps a map's entries as held, z before a, unlike the canonical encoding.
  EXPECT_EQ(hex(encode_key_bytes(Value::map({{t("z"), i(1)}, {t("a"), i(2)}}))), "a2617a01616102");
}

}  // namespace
}  // namespace velk::cbor
