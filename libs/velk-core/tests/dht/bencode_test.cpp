/*
 * Exercises the bencode writer and decoder, first together and then at their limits. The round
 * trip compares the exact encoded bytes before decoding them, so matching mistakes on both sides
 * cannot cancel out. The other tests check that the writer stays failed after passing its size
 * limit, and that the decoder accepts only a single canonical value within its depth and count
 * limits.
 */
#include "velk/core/dht/bencode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The span borrows the string's storage, so the string must outlive each use of it.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Bencode, WriterOutputDecodesBackToTheSameValues) {
  velk_bwriter w(512);
  w.begin_dict().key("a").begin_list().integer(-42).unsigned_integer(18446744073709551615ull).bytes("").end();
  w.key("b").bytes(std::string("x\0y", 3)).key("c").begin_dict().key("n").integer(0).end().end();
  ASSERT_TRUE(w.ok());
  // The explicit length 55 keeps the embedded zero byte; without it the literal would end at "x".
  EXPECT_EQ(w.data(), std::string("d1:ali-42ei18446744073709551615e0:e1:b3:x\0y1:cd1:ni0eee", 55));

  auto v = velk_bdecode(bytes(w.data()));
  ASSERT_TRUE(v);
  const velk_bvalue* a = v->find("a");
  ASSERT_TRUE(a && a->type == velk_bvalue::kind::list && a->items.size() == 3);
  // Sign and magnitude are held apart, so both -42 and the largest 64-bit unsigned value can be
  // represented.
  EXPECT_TRUE(a->items[0].negative);
  EXPECT_EQ(a->items[0].magnitude, 42u);
  EXPECT_EQ(a->items[1].magnitude, 18446744073709551615ull);
  EXPECT_TRUE(a->items[2].is_bytes() && a->items[2].bytes.empty());
  EXPECT_EQ(v->find("b")->bytes, std::string_view("x\0y", 3));
  EXPECT_TRUE(v->find("c")->find("n")->is_unsigned());
  EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(Bencode, WriterStopsAtItsLimit) {
  velk_bwriter w(8);
  w.bytes("123456").bytes("x");  // "6:123456" fits, "1:x" does not
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.data(), "6:123456");
  // A further write must not clear the failure, even when it adds no content.
  w.bytes("");
  EXPECT_FALSE(w.ok());
}

TEST(Bencode, HostileAndNonCanonicalInputIsRefused) {
  // Nine nested lists are one too many, while eight are still accepted; both inputs are otherwise
  // well formed.
  const std::string deep = std::string(9, 'l') + std::string(9, 'e');
  const std::string ok_deep = std::string(8, 'l') + std::string(8, 'e');
  std::string many = "l";
  // 600 integers in one flat, well-formed list, so only the limit on the number of values can
  // refuse it.
  for (int i = 0; i < 600; ++i) many += "i1e";
  many += "e";
  const struct {
    std::string input;
    bool accepted;
  } cases[] = {
      {"", false},
      {"i0e", true},
      {"i01e", false},                    // leading zero
      {"i-0e", false},                    // negative zero
      {"ie", false},
      {"i-e", false},
      {"i12", false},                     // unterminated
      {"i18446744073709551616e", false},  // past 64 bits
      {"0:", true},
      {"01:a", false},                    // leading zero in a length
      {"-1:a", false},
      {"3:ab", false},                    // length past the end
      {"99999999999999999999999:x", false},
      {"4:spam", true},
      {"4:spamx", false},                 // trailing bytes
      {"d1:a0:1:b0:e", true},
      {"d1:b0:1:a0:e", false},            // keys out of order
      {"d1:a0:1:a0:e", false},            // duplicate key
      {"di1e0:e", false},                 // non-string key
      {"d1:ae", false},                   // key without value
      {"l", false},
      {"x", false},
      {ok_deep, true},
      {deep, false},                      // nested too deep
      {many, false},                      // too many values
  };
  for (const auto& c : cases) {
    // The label is cut to 40 characters because the longest input has 1802.
    EXPECT_EQ(velk_bdecode(bytes(c.input)).has_value(), c.accepted) << c.input.substr(0, 40);
  }
}

}  // namespace
