// The exact-size encoders (encode, to_canonical_cbor, to_canonical_cbor_map)
// against a plain reference: a naive canonicaliser that sorts entries by
// their fully encoded keys, written through the streaming writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "hex.h"
#include "velk/cbor/canonical.h"
#include "velk/cbor/codec.h"

namespace velk::cbor {
namespace {

using test::hex;

Value t(std::string s) { return Value::text(std::move(s)); }
Value num(Integer v) { return Value::integer(v); }

// Rebuilds the value from the inside out: children are put in canonical form first, so by the time
// a map is sorted its keys already have their final bytes. Sorting before that would order map
// keys by a form that is not the one written. Kinds without children are returned as they are.
Value naive_canonical(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Tag: return Value::tag(v.as_tag().number(), naive_canonical(v.as_tag().inner()));
    case Value::Kind::Array: {
      Array a;
      for (const auto& e : v.as_array()) a.push_back(naive_canonical(e));
      return Value::array(std::move(a));
    }
    case Value::Kind::Map: {
      Map m;
      for (const auto& [k, e] : v.as_map()) m.emplace_back(naive_canonical(k), naive_canonical(e));
      // Must be stable: entries with equal keys compare as neither less, and their original order
      // is part of the expected bytes. Both keys are encoded anew for each comparison, which is
      // slow but leaves little that could go wrong in a reference.
      std::stable_sort(m.begin(), m.end(), [](const Entry& a, const Entry& b) {
        return key_bytes_less(encode_key_bytes(a.first), encode_key_bytes(b.first));
      });
      return Value::map(std::move(m));
    }
    default: return v;
  }
}

std::vector<uint8_t> streamed(const Value& v) {
  std::vector<uint8_t> out;
  Writer w(out);
  // Not an ASSERT, because GoogleTest's fatal assertions need a function that returns void.
  EXPECT_TRUE(encode_to(v, w));
  return out;
}

// Random values with every kind, keys of every kind (maps as keys too),
// repeated keys, text keys across the 23/24 and 255/256 head boundaries,
// and maps small and large enough for each sorting path.
class Gen {
 public:
  // A fixed seed lets a failing round be reproduced with the same build.
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Containers are cases 7 to 9 and can be drawn only while depth is above 0. At depth 0 the
  // choice is limited to the seven scalar cases, which ends the recursion.
  Value value(int depth) {
    switch (pick(depth > 0 ? 10 : 7)) {
      // A 32-bit draw less 2^31 gives values from -2^31 to 2^31 - 1.
      case 0: return num(static_cast<Integer>(rng_()) - (Integer{1} << 31));
      // Stays within two of either end of the range, so these values are large but still
      // encodable.
      case 1: return num(pick(2) ? kIntegerMax - pick(3) : kIntegerMin + pick(3));
      case 2: return Value::bytes(ByteString(pick(30), static_cast<uint8_t>(rng_())));
      // 1.5 fits half precision, whereas 0.1 needs a full double, so differing float widths enter
      // the size calculation.
      case 3: return Value::floating(pick(2) ? 1.5 : 0.1 * pick(1000));
      case 4: return text();
      case 5: return Value::boolean(pick(2));
      case 6: return Value::null();
      // Tag numbers from 0 to 299 cover heads of one, two and three bytes.
      case 7: return Value::tag(pick(300), value(depth - 1));
      case 8: {
        Array a;
        for (size_t n = pick(5); n > 0; --n) a.push_back(value(depth - 1));
        return Value::array(std::move(a));
      }
      default: return map(depth - 1);
    }
  }

  // Draws a map whose values may nest `depth` levels further. Half of the maps have text keys
  // throughout, the others mix kinds.
  Value map(int depth) {
    static constexpr size_t kSizes[] = {0, 1, 2, 7, 20, 21, 24, 25, 60};
    const size_t n = kSizes[pick(std::size(kSizes))];
    const bool text_keys = pick(2);
    Map m;
    for (size_t k = 0; k < n; ++k) {
      // Keys that are containers are held to one level, which keeps them cheap to encode
      // repeatedly in the naive sort.
      Value key = text_keys ? text() : value(std::min(depth, 1));
      // Needs k > 0: m has k entries at this point, and pick(0) would divide by zero.
      if (k > 0 && pick(6) == 0) key = m[pick(k)].first;  // a repeated key
      m.emplace_back(std::move(key), value(depth));
    }
    return Value::map(std::move(m));
  }

 private:
  // Returns 0 to n - 1; n must not be 0.
  size_t pick(size_t n) { return rng_() % n; }
  Value text() {
    static constexpr size_t kLengths[] = {0, 1, 2, 3, 22, 23, 24, 25, 255, 256};
    std::string s(kLengths[pick(std::size(kLengths))], 'a');
    // Three letters are few enough that short keys often coincide or differ late, so ties and byte
    // comparison both get used.
    for (auto& c : s) c = static_cast<char>('a' + pick(3));
    return t(std::move(s));
  }

  std::mt19937 rng_;
};

// Each round compares independent routes to the same bytes: the announced size with the real one,
// encode with the streaming writer, and the direct canonical encoder with both the naive sort and
// canonicalize.
TEST(ExactSize, AgreesWithTheStreamingWriterAndTheNaiveOrder) {
  Gen gen(20261213);
  for (int round = 0; round < 300; ++round) {
    const Value v = gen.map(3);
    SCOPED_TRACE(round);
    auto size = encoded_size(v);
    ASSERT_TRUE(size);
    const auto plain = encode(v);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, streamed(v));
    EXPECT_EQ(plain->size(), *size);

    const auto canonical = to_canonical_cbor(v);
    ASSERT_TRUE(canonical);
    EXPECT_EQ(*canonical, streamed(naive_canonical(v)));
    EXPECT_EQ(*canonical, streamed(canonicalize(v)));

    // Pointers into v's own entries, valid while v is unchanged. They are passed in original
    // order, so to_canonical_cbor_map has to do the sorting.
    std::vector<const Entry*> entries;
    for (const auto& e : v.as_map()) entries.push_back(&e);
    const auto of_entries = to_canonical_cbor_map(entries);
    ASSERT_TRUE(of_entries);
    EXPECT_EQ(*of_entries, *canonical);
  }
}

// The value of each entry is a label that shows where its key ended up. The fill letters work
// against the lengths: by content alone the 24 'a' would come before the 23 'z'.
TEST(ExactSize, TextKeysOrderByEncodedLengthThenBytes) {
  // Lengths 23 and 24 take one- and two-byte heads; 255 and 256 two and three.
  const std::string k23(23, 'z'), k24(24, 'a'), k255(255, 'z'), k256(256, 'a');
  const Value m = Value::map({{t(k256), num(1)}, {t(k24), num(2)}, {t(k255), num(3)}, {t(k23), num(4)}, {t("b"), num(5)},
                              {t("ab"), num(6)}, {t("a"), num(7)}, {t(""), num(8)}});
  auto out = to_canonical_cbor(m);
  ASSERT_TRUE(out);
  auto back = decode(*out);
  ASSERT_TRUE(back);
  std::vector<Integer> order;
  for (const auto& [k, v] : back->as_map()) order.push_back(v.as_integer());
  // The encoded keys are 1, 2, 2, 3, 24, 26, 257 and 259 bytes long; the two of length 2, "a" and
  // "b", are settled by their bytes.
  EXPECT_EQ(order, (std::vector<Integer>{8, 7, 5, 6, 4, 2, 3, 1}));
}

TEST(ExactSize, MapKeysAreOrderedAndWrittenInCanonicalForm) {
  // The key {"b": 1, "a": 2} is written as {"a": 2, "b": 1}, and sorts by
  // that form: after the key {"a": 1}, which shares the head a2 61 61.
  const Value m = Value::map({{Value::map({{t("b"), num(1)}, {t("a"), num(2)}}), num(0)},
                              {Value::map({{t("a"), num(1)}, {t("c"), num(3)}}), num(1)}});
  auto out = to_canonical_cbor(m);
  ASSERT_TRUE(out);
  // Both keys take seven bytes, so the length does not decide. The first difference is the fourth
  // byte, 01 against 02.
  EXPECT_EQ(hex(*out), "a2" "a2616101616303" "01" "a2616102616201" "00");
}

TEST(ExactSize, Errors) {
  // The integer that cannot be encoded sits inside an array used as a key, so it is found only if
  // keys are examined all the way down.
  const Value bad_key = Value::map({{Value::array({num(kIntegerMax + 1)}), num(0)}, {t("a"), num(1)}});
  auto size = encoded_size(bad_key);
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error(), WriteError::IntegerOutOfRange);
  auto plain = encode(bad_key);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "integer out of range");

  const Entry good{t("a"), Value::bytes(ByteString(100, 1))};
  const Entry bad{t("b"), num(kIntegerMin - 1)};
  // The bad entry comes second, after one that encodes without trouble, and must still fail the
  // whole call.
  const Entry* with_bad[] = {&good, &bad};
  auto r = to_canonical_cbor_map(with_bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CanonicalError::Kind::Encode);
  EXPECT_EQ(r.error().message, "integer out of range");

  // {"a": h'01' * 100} takes 1 + 2 + 2 + 100 = 105 bytes.
  const Entry* one[] = {&good};
  // The limit is inclusive: 105 bytes pass under 105 and fail under 104, and the error then
  // carries the full size needed.
  ASSERT_TRUE(to_canonical_cbor_map(one, 105));
  auto over = to_canonical_cbor_map(one, 104);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, CanonicalError::Kind::Oversized);
  EXPECT_EQ(over.error().size, 105u);

  // No entries is valid input and yields an empty map.
  auto empty = to_canonical_cbor_map({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "a0");
}

}  // namespace
}  // namespace velk::cbor
