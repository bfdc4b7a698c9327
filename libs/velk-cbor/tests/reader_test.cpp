/*
 * Tests reading CBOR in place, without building values. read_head decodes a single head,
 * item_length measures a complete item, and a Cursor walks through items one at a time. The
 * getters of a Cursor look at the current item without moving, skip() moves past it, and enter()
 * returns a separate cursor over its contents while the outer one stays put. Malformed, over-deep
 * and oversized inputs are expected to come back as errors.
 */
#include "velk/cbor/reader.h"

#include <gtest/gtest.h>

#include "hex.h"

namespace velk::cbor {
namespace {

using test::unhex;

TEST(Reader, ItemLengthOfTheFirstItem) {
  struct Case {
    const char* hex;
    size_t length;  // 0: no complete, well-formed item
  };
  // Bytes after the first item are not counted, as in "bf616101ff00". A tag includes its content,
  // so c1 c2 00 is one item of three bytes. f820 is accepted but f810 is not, because a simple
  // value below 32 may not use the two-byte form.
  const Case cases[] = {
      {"bf616101ff", 5},
      {"bf616101ff00", 5},
      {"bf616101", 0},
      {"a2616101", 0},
      {"9f01820203ff", 6},
      {"5f4101ff", 4},
      {"5f6101ff", 0},  // text chunk inside a byte string
      {"c1c200", 3},
      {"fb3ff199999999999a00", 9},
      {"f7", 1},        // undefined and simple values are well-formed
      {"f820", 2},
      {"f810", 0},
      {"1c", 0},
      {"ff", 0},
      {"", 0},
      {"9f", 0},
      {"bfff", 2},
      {"bf01ff", 0},    // key without value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto n = item_length(unhex(c.hex));
    // Folds errors into 0, which no real item can have as its length because a head takes at least
    // one byte.
    EXPECT_EQ(n ? *n : 0, c.length);
  }
}

// 256 open arrays, a 0 and 256 breaks make 513 bytes at exactly the bound. The 0x81 put in front
// wraps them in one more level, so the last 9F, now at offset 256, is the head that goes too far.
TEST(Reader, ItemLengthRefusesDeepNesting) {
  std::vector<uint8_t> deep(256, 0x9F);
  deep.push_back(0x00);
  deep.insert(deep.end(), 256, 0xFF);
  EXPECT_EQ(*item_length(deep), deep.size());
  deep.insert(deep.begin(), 0x81);
  auto r = item_length(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadError::Kind::Depth);
  EXPECT_EQ(r.error().message(), "nesting limit exceeded at offset 256");
}

// Both inputs hold {"a": 1, "b": [2, 3]}. The first ends its containers by count and the second by
// break bytes, and the same sequence of calls must work on either.
TEST(Reader, IteratesDefiniteAndIndefiniteMapsAlike) {
  for (const char* h : {"a2 6161 01 6162 82 02 03", "bf 6161 01 6162 9f 02 03 ff ff"}) {
    SCOPED_TRACE(h);
    const auto in = unhex(h);
    Cursor root(in);
    auto map = root.enter();
    ASSERT_TRUE(map);
    std::string key;
    ASSERT_TRUE(map->append_string(key));
    EXPECT_EQ(key, "a");
    // Keys and values are visited as alternating items, so it takes one skip() to go from a key to
    // its value.
    ASSERT_TRUE(map->skip());
    EXPECT_EQ(*map->integer(), 1);
    ASSERT_TRUE(map->skip());
    EXPECT_EQ(map->definite_string()->size(), 1u);
    ASSERT_TRUE(map->skip());
    auto arr = map->enter();
    ASSERT_TRUE(arr);
    int sum = 0;
    while (!arr->at_end()) {
      sum += static_cast<int>(*arr->integer());
      ASSERT_TRUE(arr->skip());
    }
    EXPECT_EQ(sum, 5);
    // Entering and reading the array did not move `map`, so this step passes over the whole array.
    ASSERT_TRUE(map->skip());
    EXPECT_TRUE(map->at_end());
    EXPECT_FALSE(map->skip());
    // root still stands on the map; skipping it covers the closing break too, which is why the
    // position equals the input size in both forms.
    ASSERT_TRUE(root.skip());
    EXPECT_TRUE(root.at_end());
    EXPECT_EQ(root.position(), in.size());
  }
}

TEST(Reader, TypedGetters) {
  // An array of ten items, visited in order below.
  const auto in = unhex("8a 20 3bffffffffffffffff f93e00 fa47c35000 f5 f6 c1 01 5f 41 01 42 02 03 ff 62 6869 f7");
  // The outer cursor is a temporary that is gone after this statement, so the entered one has to
  // work without it.
  auto it = *Cursor(in).enter();
  EXPECT_EQ(*it.integer(), -1);
  // A getter of the wrong type fails but leaves the cursor where it was, and reading can go on.
  EXPECT_FALSE(it.floating());
  ASSERT_TRUE(it.skip());
  EXPECT_EQ(*it.integer(), -(static_cast<__int128>(1) << 64));
  ASSERT_TRUE(it.skip());
  EXPECT_EQ(*it.floating(), 1.5);
  EXPECT_FALSE(it.integer());
  ASSERT_TRUE(it.skip());
  EXPECT_EQ(*it.floating(), 100000.0);
  ASSERT_TRUE(it.skip());
  EXPECT_TRUE(*it.boolean());
  ASSERT_TRUE(it.skip());
  EXPECT_TRUE(it.is_null());
  EXPECT_FALSE(it.boolean());
  ASSERT_TRUE(it.skip());
  auto inner = it.enter();  // a tag holds one item
  ASSERT_TRUE(inner);
  EXPECT_EQ(*inner->integer(), 1);
  ASSERT_TRUE(it.skip());
  // A chunked string is not one contiguous run of bytes, so definite_string refuses it;
  // append_string joins the chunks 01 and 02 03.
  auto chunked = it.definite_string();
  ASSERT_FALSE(chunked);
  EXPECT_STREQ(chunked.error().detail, "chunked string");
  std::string joined;
  ASSERT_TRUE(it.append_string(joined));
  EXPECT_EQ(joined, std::string("\x01\x02\x03", 3));
  ASSERT_TRUE(it.skip());
  EXPECT_EQ(it.definite_string()->size(), 2u);
  ASSERT_TRUE(it.skip());
  EXPECT_EQ(it.head()->info, kSimpleUndefined);
  ASSERT_TRUE(it.skip());
  EXPECT_TRUE(it.at_end());
  EXPECT_FALSE(it.head());
}

// With a bound of 1 the outer array may be entered but not the inner one.
TEST(Reader, EnteringBeyondTheBoundFails) {
  const auto in = unhex("81 81 00");
  Cursor c(in, 1);
  auto one = c.enter();
  ASSERT_TRUE(one);
  auto two = one->enter();
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind, ReadError::Kind::Depth);
  EXPECT_FALSE(c.skip());  // skipping checks the same bound
}

// The heads announce up to 2^64 - 1 elements, pairs or bytes with next to nothing behind them.
// Adding such a length to a position, or doubling the pair count, would overflow 64 bits.
TEST(Reader, HostileCountsAndLengthsStayInBounds) {
  for (const char* h : {"9bffffffffffffffff", "bbffffffffffffffff", "5bffffffffffffffff01", "7a7fffffff"}) {
    SCOPED_TRACE(h);
    const auto in = unhex(h);
    Cursor c(in);
    EXPECT_FALSE(c.skip());
    EXPECT_FALSE(item_length(in));
  }
  const auto in = unhex("9bffffffffffffffff");
  EXPECT_EQ(Cursor(in).enter().error().kind, ReadError::Kind::Truncated);
}

TEST(Reader, ReadHead) {
  // The argument is 2^32, the first that does not fit 32 bits; the size is one initial byte plus
  // eight for the argument.
  auto h = read_head(unhex("1b0000000100000000"), 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->major, Major::Unsigned);
  EXPECT_EQ(h->arg, 4294967296u);
  EXPECT_EQ(h->size, 9);
  auto brk = read_head(unhex("00ff"), 1);
  ASSERT_TRUE(brk);
  EXPECT_TRUE(brk->is_break());
  EXPECT_FALSE(read_head(unhex("00"), 1));
  EXPECT_FALSE(read_head(unhex("df"), 0));  // indefinite tag
}

}  // namespace
}  // namespace velk::cbor
