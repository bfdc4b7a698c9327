/*
 * Tests the streaming Writer byte by byte: heads, floats, strings, containers and its two kinds of
 * output, a growing vector and a fixed buffer. Calls append in order and report success as a bool,
 * so a sequence can be chained with && and stops at the first failure. A failure is also kept in
 * the writer, where ok() and error() show it later.
 */
#include "velk/cbor/writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "hex.h"

namespace velk::cbor {
namespace {

using test::hex;

// Runs f on a writer over an empty vector and returns the output as hex. Since f must return the
// success of its calls, a failed write is reported here even if the bytes happen to match.
template <typename F>
std::string written(F&& f) {
  std::vector<uint8_t> out;
  Writer w(out);
  EXPECT_TRUE(f(w));
  EXPECT_EQ(w.size(), out.size());
  return hex(out);
}

TEST(Writer, ShortestIntegerHeads) {
  struct Case {
    __int128 v;
    const char* hex;
  };
  // Values lie on both sides of each change in head size. A negative n is stored as -1 - n, so -24
  // becomes 23 and fits the first byte (37), while -25 becomes 24 and needs a second (3818).
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295, "1affffffff"},
      {4294967296, "1b0000000100000000"},
      {-1, "20"},
      {-24, "37"},
      {-25, "3818"},
      {-256, "38ff"},
      {-257, "390100"},
      {static_cast<__int128>(std::numeric_limits<int64_t>::min()), "3b7fffffffffffffff"},
      {-(static_cast<__int128>(1) << 64), "3bffffffffffffffff"},
      {(static_cast<__int128>(1) << 64) - 1, "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(written([&](Writer& w) { return w.integer(c.v); }), c.hex);
  }
  // negative() takes the stored argument, not the number: all ones stand for -2^64.
  EXPECT_EQ(written([](Writer& w) { return w.negative(~0ull); }), "3bffffffffffffffff");
  EXPECT_EQ(written([](Writer& w) { return w.int64(-500); }), "3901f3");
}

TEST(Writer, FloatsInShortestExactForm) {
  struct Case {
    double d;
    const char* hex;
  };
  // The narrowest width that gives back the same double is expected. 65504 is the largest finite
  // half; 2.98e-8 is 2^-25, below the smallest half subnormal 2^-24, so it moves to single. For
  // NaN the payload decides: bit 42 is the lowest that half keeps and bit 29 the lowest for
  // single, so a payload in bit 0 needs the full double.
  const Case cases[] = {
      {0.0, "f90000"},
      {-0.0, "f98000"},
      {1.5, "f93e00"},
      {65504.0, "f97bff"},
      {65505.0, "fa477fe100"},                // beyond half's mantissa
      {5.960464477539063e-8, "f90001"},       // smallest half subnormal
      {2.9802322387695312e-8, "fa33000000"},  // half of it: single only
      {100000.0, "fa47c35000"},
      {1.401298464324817e-45, "fa00000001"},  // smallest single subnormal
      {1.1, "fb3ff199999999999a"},
      {1e300, "fb7e37e43c8800759c"},
      {std::numeric_limits<double>::infinity(), "f97c00"},
      {-std::numeric_limits<double>::infinity(), "f9fc00"},
      {std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {std::numeric_limits<double>::denorm_min(), "fb0000000000000001"},
      // NaN payloads survive: in half when they fit, else wider.
      {std::bit_cast<double>(0x7FF8040000000000ull), "f97e01"},
      {std::bit_cast<double>(0x7FF8000020000000ull), "fa7fc00001"},
      {std::bit_cast<double>(0x7FF8000000000001ull), "fb7ff8000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(written([&](Writer& w) { return w.floating(c.d); }), c.hex);
  }
}

TEST(Writer, ScalarsStringsTagsAndRaw) {
  const uint8_t raw[] = {0xA1, 0x01, 0x02};
  const uint8_t b[] = {1, 2, 3};
  EXPECT_EQ(written([&](Writer& w) {
              // The tag and the 0 it applies to count as one element, and so does the raw map,
              // whose bytes are already encoded and are copied through. That makes seven.
              return w.begin_array(7) && w.boolean(false) && w.boolean(true) && w.null() && w.text("IETF") &&
                     w.bytes(b) && w.tag(1) && w.uint(0) && w.raw(raw);
            }),
            "87" "f4" "f5" "f6" "6449455446" "43010203" "c100" "a10102");
  // A text of 24 bytes needs the one-byte length form.
  EXPECT_EQ(written([](Writer& w) { return w.text(std::string(24, 'a')); }).substr(0, 4), "7818");
}

TEST(Writer, IndefiniteContainersAndChunkedStrings) {
  EXPECT_EQ(written([](Writer& w) {
              // The three end() calls close the innermost open item in turn: the array, the
              // chunked text, then the map. The chunks of the text are ordinary definite texts
              // with their own heads, 62 and 61.
              return w.begin_map() && w.text("a") && w.begin_array() && w.uint(1) && w.end() && w.text("s") &&
                     w.begin_text() && w.text("ab") && w.text("c") && w.end() && w.end();
            }),
            "bf" "6161" "9f01ff" "6173" "7f" "626162" "6163" "ff" "ff");
  // A chunked string without chunks is valid and stands for an empty one.
  EXPECT_EQ(written([](Writer& w) { return w.begin_bytes() && w.end(); }), "5fff");
}

TEST(Writer, VectorModeAppendsAfterExistingBytes) {
  std::vector<uint8_t> out{0xAA};
  Writer w(out);
  w.uint(500);
  EXPECT_EQ(hex(out), "aa1901f4");
  // Counts what this writer wrote, not the vector's length, which is 4 with the byte already
  // there.
  EXPECT_EQ(w.size(), 3u);
}

// After the 1 there are three bytes left, while "abcd" needs five. The check must cover head and
// body together, or a head would be left without its text.
TEST(Writer, FixedBufferFailureIsStickyAndWritesNothingPartial) {
  uint8_t buf[4] = {0, 0, 0, 0};
  Writer w(buf);
  EXPECT_TRUE(w.uint(1));
  EXPECT_FALSE(w.text("abcd"));  // head fits, body would not
  EXPECT_EQ(w.error(), WriteError::BufferFull);
  EXPECT_FALSE(w.uint(2));       // fits, but the writer has failed
  EXPECT_FALSE(w.ok());
  // The first byte of the body would have gone here; the buffer starts zeroed so that a stray
  // write shows.
  EXPECT_EQ(buf[2], 0);
  EXPECT_STREQ(to_string(w.error()), "buffer full");
}

TEST(Writer, ExactFitSucceeds) {
  uint8_t buf[3];
  Writer w(buf);
  // 256 takes three bytes, 19 01 00, which fills the buffer exactly, so the next single byte is
  // refused.
  EXPECT_TRUE(w.uint(256));
  EXPECT_EQ(w.size(), 3u);
  EXPECT_FALSE(w.null());
}

TEST(Writer, IntegerOutOfRangeFails) {
  std::vector<uint8_t> out;
  Writer w(out);
  // 2^64 is one more than the largest argument a head can carry; the range is checked before
  // anything is appended.
  EXPECT_FALSE(w.integer(static_cast<__int128>(1) << 64));
  EXPECT_EQ(w.error(), WriteError::IntegerOutOfRange);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace velk::cbor
