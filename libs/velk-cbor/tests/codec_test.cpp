/*
 * Exercises decoding and encoding of whole values against byte strings written as hex. The usual
 * path is unhex to bytes, decode to a Value, diagnostic to readable text, then encode and hex back
 * for comparison with the expected bytes. Failing inputs are checked by error kind and by message,
 * which carries the byte offset. Other tests feed decode with bytes built by hand or through a
 * Writer, so that nesting, long strings and mixed definite and indefinite containers are covered
 * too. The tests share nothing but a constant table and one helper, so they can run in any order.
 */
#include "velk/cbor/codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "hex.h"

namespace velk::cbor {
namespace {

using test::hex;
using test::unhex;

// One row of a round-trip table. When `preferred` is null, `hex` is also the expected output, so
// it must be written as hex() prints it: lowercase and without spaces. A row such as {"9fff",
// "[]", "80"} has an input that is longer than what encode writes for the same value, hence the
// third column.
struct Example {
  const char* hex;         // input bytes
  const char* diag;        // diagnostic form of the decoded value
  const char* preferred;   // encoding of the decoded value, when not `hex`
};

// RFC 8949 Appendix A, every example the value model can hold.
const Example kAppendixA[] = {
    {"00", "0", nullptr},
    {"01", "1", nullptr},
    {"0a", "10", nullptr},
    {"17", "23", nullptr},
    {"1818", "24", nullptr},
    {"1819", "25", nullptr},
    {"1864", "100", nullptr},
    {"1903e8", "1000", nullptr},
    {"1a000f4240", "1000000", nullptr},
    {"1b000000e8d4a51000", "1000000000000", nullptr},
    {"1bffffffffffffffff", "18446744073709551615", nullptr},
    {"c249010000000000000000", "2(h'010000000000000000')", nullptr},
    {"3bffffffffffffffff", "-18446744073709551616", nullptr},
    {"c349010000000000000000", "3(h'010000000000000000')", nullptr},
    {"20", "-1", nullptr},
    {"29", "-10", nullptr},
    {"3863", "-100", nullptr},
    {"3903e7", "-1000", nullptr},
    {"f90000", "0.0", nullptr},
    {"f98000", "-0.0", nullptr},
    {"f93c00", "1.0", nullptr},
    {"fb3ff199999999999a", "1.1", nullptr},
    {"f93e00", "1.5", nullptr},
    {"f97bff", "65504.0", nullptr},
    {"fa47c35000", "100000.0", nullptr},
    {"fa7f7fffff", "3.4028234663852886e+38", nullptr},
    {"fb7e37e43c8800759c", "1.0e+300", nullptr},
    {"f90001", "5.960464477539063e-8", nullptr},
    {"f90400", "0.00006103515625", nullptr},
    {"f9c400", "-4.0", nullptr},
    {"fbc010666666666666", "-4.1", nullptr},
    {"f97c00", "Infinity", nullptr},
    {"f97e00", "NaN", nullptr},
    {"f9fc00", "-Infinity", nullptr},
    {"fa7f800000", "Infinity", "f97c00"},
    {"fa7fc00000", "NaN", "f97e00"},
    {"faff800000", "-Infinity", "f9fc00"},
    {"fb7ff0000000000000", "Infinity", "f97c00"},
    {"fb7ff8000000000000", "NaN", "f97e00"},
    {"fbfff0000000000000", "-Infinity", "f9fc00"},
    {"f4", "false", nullptr},
    {"f5", "true", nullptr},
    {"f6", "null", nullptr},
    {"c074323031332d30332d32315432303a30343a30305a", "0(\"2013-03-21T20:04:00Z\")", nullptr},
    {"c11a514b67b0", "1(1363896240)", nullptr},
    {"c1fb41d452d9ec200000", "1(1363896240.5)", nullptr},
    {"d74401020304", "23(h'01020304')", nullptr},
    {"d818456449455446", "24(h'6449455446')", nullptr},
    {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", "32(\"http://www.example.com\")", nullptr},
    {"40", "h''", nullptr},
    {"4401020304", "h'01020304'", nullptr},
    {"60", "\"\"", nullptr},
    {"6161", "\"a\"", nullptr},
    {"6449455446", "\"IETF\"", nullptr},
    {"62225c", "\"\\\"\\\\\"", nullptr},
    {"62c3bc", "\"\xc3\xbc\"", nullptr},
    {"63e6b0b4", "\"\xe6\xb0\xb4\"", nullptr},
    {"64f0908591", "\"\xf0\x90\x85\x91\"", nullptr},
    {"80", "[]", nullptr},
    {"83010203", "[1, 2, 3]", nullptr},
    {"8301820203820405", "[1, [2, 3], [4, 5]]", nullptr},
    {"98190102030405060708090a0b0c0d0e0f101112131415161718181819",
     "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]",
     nullptr},
    {"a0", "{}", nullptr},
    {"a201020304", "{1: 2, 3: 4}", nullptr},
    {"a26161016162820203", "{\"a\": 1, \"b\": [2, 3]}", nullptr},
    {"826161a161626163", "[\"a\", {\"b\": \"c\"}]", nullptr},
    {"a56161614161626142616361436164614461656145",
     "{\"a\": \"A\", \"b\": \"B\", \"c\": \"C\", \"d\": \"D\", \"e\": \"E\"}", nullptr},
    // Indefinite forms read into the same values, written back definite.
    {"5f42010243030405ff", "h'0102030405'", "450102030405"},
    {"7f657374726561646d696e67ff", "\"streaming\"", "6973747265616d696e67"},
    {"9fff", "[]", "80"},
    {"9f018202039f0405ffff", "[1, [2, 3], [4, 5]]", "8301820203820405"},
    {"9f01820203820405ff", "[1, [2, 3], [4, 5]]", "8301820203820405"},
    {"83018202039f0405ff", "[1, [2, 3], [4, 5]]", "8301820203820405"},
    {"83019f0203ff820405", "[1, [2, 3], [4, 5]]", "8301820203820405"},
    {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff",
     "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25]",
     "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
    {"bf61610161629f0203ffff", "{\"a\": 1, \"b\": [2, 3]}", "a26161016162820203"},
    {"826161bf61626163ff", "[\"a\", {\"b\": \"c\"}]", "826161a161626163"},
    {"bf6346756ef563416d7421ff", "{\"Fun\": true, \"Amt\": -2}", "a26346756ef563416d7421"},
};

// Runs each row both ways: the bytes must decode to the value shown by `diag`, and that value must
// encode to the preferred bytes. For "fa7f800000" the single-precision infinity decodes to
// Infinity and is written back in half precision as f97c00, so the input width is not remembered.
TEST(Codec, AppendixAExamplesDecodeAndEncode) {
  for (const auto& ex : kAppendixA) {
    // Names the row in a failure message, because the same assertions serve the whole table.
    SCOPED_TRACE(ex.hex);
    const auto in = unhex(ex.hex);
    auto v = decode(in);
    // Has to be fatal: the next line dereferences v, which holds no value after a failed decode.
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(diagnostic(*v), ex.diag);
    auto out = encode(*v);
    ASSERT_TRUE(out);
    // Both branches of the conditional are C strings, but hex() returns a std::string, so the
    // comparison is by content and not by pointer.
    EXPECT_EQ(hex(*out), ex.preferred ? ex.preferred : ex.hex);
  }
}

// CBOR stores a negative n as the unsigned argument -1 - n, so 64 argument bits reach from -2^64
// to 2^64 - 1. Both ends therefore have an argument of all ones and differ in the first byte, 1b
// against 3b. The value type is wider than that, which lets one step past either end exist as a
// Value and be refused by encode instead of wrapping round.
TEST(Codec, IntegerRangeEndsAndBeyond) {
  EXPECT_EQ(hex(*encode(Value::integer(kIntegerMax))), "1bffffffffffffffff");
  EXPECT_EQ(hex(*encode(Value::integer(kIntegerMin))), "3bffffffffffffffff");
  auto above = encode(Value::integer(kIntegerMax + 1));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), "integer out of range");
  EXPECT_FALSE(encode(Value::integer(kIntegerMin - 1)));
  EXPECT_EQ(decode(unhex("3bffffffffffffffff"))->as_integer(), kIntegerMin);
}

// The array ends after four bytes. The ff that follows would be a stray break if decode read on,
// so success shows that it stops at the end of the first item.
TEST(Codec, TrailingBytesAfterTheFirstItemAreIgnored) {
  auto v = decode(unhex("83010203 ff ff 00"));
  ASSERT_TRUE(v);
  EXPECT_EQ(diagnostic(*v), "[1, 2, 3]");
}

// Builds `depth` one-element arrays around the integer 0: 0x81 is the head of an array of one, so
// nested_arrays(2) is 81 81 00, or [[0]]. The result is depth + 1 bytes long and well-formed,
// which leaves the nesting as the one reason to refuse it.
std::vector<uint8_t> nested_arrays(size_t depth) {
  std::vector<uint8_t> b(depth, 0x81);
  b.push_back(0x00);
  return b;
}

// Pins the default bound from both sides: 256 levels decode and 257 fail with Depth.
TEST(Codec, NestingBoundOf256) {
  EXPECT_TRUE(decode(nested_arrays(256)));
  auto deep = decode(nested_arrays(257));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, ReadError::Kind::Depth);
  // Indefinite containers, maps and tags count the same way.
  std::vector<uint8_t> mixed;
  // BF opens an indefinite map and 00 is its first key, so whatever is appended next becomes the
  // value and sits one level deeper. Without the key, the next container would be nested in key
  // position.
  for (int i = 0; i < 100; ++i) mixed.insert(mixed.end(), {0xBF, 0x00});
  for (int i = 0; i < 100; ++i) mixed.push_back(0xC1);
  // Together with the 100 maps and 100 tags this makes 257 open levels, one more than the default
  // bound allows.
  for (int i = 0; i < 57; ++i) mixed.push_back(0x9F);
  mixed.push_back(0x00);
  EXPECT_EQ(decode(mixed).error().kind, ReadError::Kind::Depth);
  // With the bound raised to 300 the same bytes pass the depth check. The maps and arrays are
  // still open when the input runs out, so the error turns into Truncated, which shows that the
  // failure above came from the bound and not from the missing breaks.
  EXPECT_EQ(decode(mixed, DecodeOptions{300}).error().kind, ReadError::Kind::Truncated);
  // A deep hostile input fails without exhausting the stack.
  EXPECT_FALSE(decode(nested_arrays(1'000'000)));
}

// Fixes both the error kind and the full message, offset included, so a change of wording or of
// the reported position fails here. Truncated reports the offset where the input ran out, as in
// "19 01", which ends at 2. Syntax errors point at the head that breaks the rules, and invalid
// text is reported at the head of its string, not at the bad byte.
TEST(Codec, MalformedInputFailsWithADescription) {
  struct Case {
    // May contain spaces, which unhex skips; the offsets in the messages count bytes, not
    // characters.
    const char* hex;
    ReadError::Kind kind;
    const char* message;
  };
  // The short UTF-8 rows differ in what is wrong: c3 28 lacks a continuation byte, ed a0 80 would
  // be the surrogate U+D800, and c0 80 is an overlong form of U+0000. In "44 01 02" the head
  // announces four bytes and two follow, so the end is met at offset 3.
  const Case cases[] = {
      {"", ReadError::Kind::Truncated, "unexpected end of input at offset 0"},
      {"19 01", ReadError::Kind::Truncated, "unexpected end of input at offset 2"},
      {"83 01 02", ReadError::Kind::Truncated, "unexpected end of input at offset 3"},
      {"44 01 02", ReadError::Kind::Truncated, "unexpected end of input at offset 3"},
      {"9f 01", ReadError::Kind::Truncated, "unexpected end of input at offset 2"},
      {"bf 61 61 01", ReadError::Kind::Truncated, "unexpected end of input at offset 4"},
      {"1c", ReadError::Kind::Syntax, "syntax error at offset 0: reserved additional information"},
      {"81 1f", ReadError::Kind::Syntax, "syntax error at offset 1: indefinite length on a type that has none"},
      {"ff", ReadError::Kind::Syntax, "syntax error at offset 0: unexpected break"},
      {"bf 61 61 ff", ReadError::Kind::Syntax, "syntax error at offset 3: map ends between a key and its value"},
      {"5f 61 61 ff", ReadError::Kind::Syntax,
       "syntax error at offset 1: chunk of a chunked string is not a definite string of its type"},
      {"7f 7f ff ff", ReadError::Kind::Syntax,
       "syntax error at offset 1: chunk of a chunked string is not a definite string of its type"},
      {"f8 10", ReadError::Kind::Syntax, "syntax error at offset 0: two-byte encoding of a simple value below 32"},
      {"f7", ReadError::Kind::Semantic, "semantic error at offset 0: simple value outside the value model"},
      {"82 01 f0", ReadError::Kind::Semantic, "semantic error at offset 2: simple value outside the value model"},
      {"62 c3 28", ReadError::Kind::Semantic, "semantic error at offset 0: text is not valid UTF-8"},
      {"63 ed a0 80", ReadError::Kind::Semantic, "semantic error at offset 0: text is not valid UTF-8"},
      {"62 c0 80", ReadError::Kind::Semantic, "semantic error at offset 0: text is not valid UTF-8"},
      // Longer texts, where ASCII is skipped a word at a time: a bad byte
      // inside the first word, right after it, and a sequence across words.
      {"6a 61 61 61 61 61 61 61 ff 61 61", ReadError::Kind::Semantic,
       "semantic error at offset 0: text is not valid UTF-8"},
      {"6a 61 61 61 61 61 61 61 61 c0 80", ReadError::Kind::Semantic,
       "semantic error at offset 0: text is not valid UTF-8"},
      {"6a 61 61 61 61 61 61 61 e2 82 61", ReadError::Kind::Semantic,
       "semantic error at offset 0: text is not valid UTF-8"},
      {"69 61 61 61 61 61 61 61 61 e2", ReadError::Kind::Semantic,
       "semantic error at offset 0: text is not valid UTF-8"},
      // A count far beyond the input is refused before anything is reserved.
      {"9b ff ff ff ff ff ff ff ff", ReadError::Kind::Truncated, "unexpected end of input at offset 9"},
      {"bb 7f ff ff ff ff ff ff ff", ReadError::Kind::Truncated, "unexpected end of input at offset 9"},
      {"5b ff ff ff ff ff ff ff ff", ReadError::Kind::Truncated, "unexpected end of input at offset 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto v = decode(unhex(c.hex));
    // Fatal, since an unexpected success would leave no error for the two checks below to read.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, c.kind);
    EXPECT_EQ(v.error().message(), c.message);
  }
}

// A Value map is a list of entries, not a lookup table: both "b" entries stay, in their places,
// and encode does not sort. Comparing with the input bytes would catch a dropped, merged or moved
// entry.
TEST(Codec, RepeatedKeysAndEntryOrderSurviveARoundTrip) {
  const auto in = unhex("a3 6162 01 6161 02 6162 03");
  auto v = decode(in);
  ASSERT_TRUE(v);
  EXPECT_EQ(diagnostic(*v), "{\"b\": 1, \"a\": 2, \"b\": 3}");
  EXPECT_EQ(*encode(*v), in);
}

TEST(Codec, LongTextReadsWhole) {
  // Longer than any scratch buffer: texts and byte strings have no length cap.
  std::string s(10000, 'x');
  auto bytes = *encode(Value::text(s));
  // 10000 is 0x2710, so the head is 79, text with a two-byte length, followed by 27 10.
  EXPECT_EQ(hex(std::span(bytes).first(3)), "792710");
  EXPECT_EQ(decode(bytes)->as_text(), s);
}

TEST(Codec, LongMultibyteTextReadsWhole) {
  // Two-, three- and four-byte sequences straddling 8-byte word boundaries.
  std::string s;
  // The three characters take 2 + 3 + 4 = 9 bytes, and the run of 'a' before them varies from 0 to
  // 8. The groups start at byte 0, 10, 21, 33 and so on, which shifts their position within a word
  // from one group to the next.
  for (int k = 0; k < 50; ++k) s += std::string(k % 9, 'a') + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  auto v = decode(*encode(Value::text(s)));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_text(), s);
}

TEST(Codec, DefiniteTopMapWithIndefiniteInnerMapsReadsBack) {
  // The shape of a key-slot file: a definite map holding a definite array of
  // indefinite maps.
  std::vector<uint8_t> out;
  Writer w(out);
  const uint8_t nonce[3] = {1, 2, 3};
  // The count is in key-value pairs, not items: "version" and "slots" with their values make two.
  // A container opened with a count gets no end() call, while the begin_map() without a count
  // below is closed by one.
  w.begin_map(2);
  w.text("version");
  w.uint(1);
  w.text("slots");
  w.begin_array(2);
  for (int id = 0; id < 2; ++id) {
    w.begin_map();
    w.text("id");
    w.uint(static_cast<uint64_t>(id));
    w.text("nonce");
    w.bytes(nonce);
    w.end();
  }
  // One check after all the calls is enough, because a writer that has failed stays failed.
  ASSERT_TRUE(w.ok());
  // One byte for the map head, eight for "version", one for the 1 and six for "slots" make 16. The
  // next two bytes are then the array head 82 and the first inner map's head BF.
  EXPECT_EQ(hex(std::span(out).first(16)), "a26776657273696f6e0165736c6f7473");
  EXPECT_EQ(out[16], 0x82);
  EXPECT_EQ(out[17], 0xBF);
  auto v = decode(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(diagnostic(*v),
            "{\"version\": 1, \"slots\": [{\"id\": 0, \"nonce\": h'010203'}, {\"id\": 1, \"nonce\": h'010203'}]}");
  // item_length has to agree with the writer on where the outer item ends, although that end
  // depends on the breaks of the inner maps.
  EXPECT_EQ(*item_length(out), out.size());
}

TEST(Codec, EncodeIntoAFixedBufferFailsWhenFull) {
  uint8_t buf[4];
  Writer w(buf);
  // "hello" needs six bytes, one for the head and five for the text, and the buffer has four.
  EXPECT_FALSE(encode_to(Value::text("hello"), w));
  EXPECT_EQ(w.error(), WriteError::BufferFull);
}

}  // namespace
}  // namespace velk::cbor
