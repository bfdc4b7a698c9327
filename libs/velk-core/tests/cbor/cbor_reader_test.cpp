/*
 * Checks the CBOR reader against hand-written hex, so the expected results can be worked out from
 * the bytes. Most tests go through Doc, which decodes the hex and runs a path lookup over the
 * whole buffer; the value found is then handed to type checks, getters, copy functions or
 * iterators. Calls answer 0 for success and -1 for failure, except those that return a type, a
 * flag, a length or a pointer. The last test feeds the writer's output to the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes_fixture.h"
#include "velk/core/cbor.h"

namespace {

using velk::core::test::unhex;

// Keeps the decoded bytes alive while values found in them are in use: velk_cbor_bytes_pointer()
// returns addresses inside the input buffer.
struct Doc {
  std::vector<uint8_t> bytes;
  velk_cbor_reader reader;

  explicit Doc(const char* hex) : bytes(unhex(hex)) {}
  // Value at `path`, or a failure.
  int find(const char* path, velk_cbor_value* out) {
    return velk_cbor_find(&reader, bytes.data(), bytes.size(), path, out);
  }
  // -999 covers both a failed lookup and a value that is not an integer, so a test document must
  // not hold -999 itself. The value is read only after find() succeeded.
  int64_t int_at(const char* path) {
    velk_cbor_value v;
    int64_t n = -999;
    if (find(path, &v) != 0 || velk_cbor_get_int64(&v, &n) != 0) return -999;
    return n;
  }
};

TEST(CoreCborFind, PathsIntoArraysAndMaps) {
  // {"hosts": [{"transports": [7, 8]}], "signers": [{"pubkey": 3}], "0": 9, "m": {"a.b": 1}}
  // written with indefinite containers, as the core writes them.
  Doc d("bf 65686f737473 9f bf 6a7472616e73706f727473 9f 07 08 ff ff ff"
        "   677369676e657273 9f bf 667075626b6579 03 ff ff"
        "   6130 09"
        "   616d bf 63612e62 01 ff ff");
  struct Case {
    const char* path;
    int64_t value;  // -999: not found
  };
  // The container decides what a component means: "0" is a key in the root map but an index in
  // "hosts". An index is digits alone, so a sign is refused. Empty components are skipped, which
  // is why "hosts..0.transports..1" still reaches 8.
  const Case cases[] = {
      {"hosts.0.transports.0", 7},
      {"hosts.0.transports.1", 8},
      {"hosts.0.transports.2", -999},  // past the end
      {"signers.0.pubkey", 3},
      {"0", 9},                        // in a map, "0" is a text key
      {"hosts.x", -999},               // arrays take numbers only
      {"hosts.-1", -999},
      {"hosts.+0.transports.0", -999},
      {"hosts.0.transports.0.x", -999},  // an integer has no parts
      {"missing", -999},
      {"hosts.0.transports.1.", 8},    // a trailing "." stops the walk
      {"hosts..0.transports..1", 8},
      {"m.a.b", -999},                 // "." always splits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(d.int_at(c.path), c.value);
  }
  // The empty path has no components and yields the root itself.
  velk_cbor_value root;
  ASSERT_EQ(d.find("", &root), 0);
  EXPECT_EQ(velk_cbor_type(&root), VELK_CBOR_TYPE_MAP);
}

TEST(CoreCborFind, ArrayRoots) {
  Doc one("81 a1 6464617461 05");  // [{"data": 5}]
  EXPECT_EQ(one.int_at("0.data"), 5);
  EXPECT_EQ(one.int_at("1"), -999);
  EXPECT_EQ(one.int_at("1.data"), -999);
  Doc empty("80");
  EXPECT_EQ(empty.int_at("0.data"), -999);
  // The break byte right after the head must not be taken for item 0.
  Doc indefinite_empty("9fff");
  EXPECT_EQ(indefinite_empty.int_at("0"), -999);
}

TEST(CoreCborFind, PathLengthLimit) {
  // Key "k" nested: "k.k.k....": 128 components give 255 characters.
  std::string hex;
  // a1616b is a map of one pair with the key "k", whose value is whatever follows; 128 of them
  // wrap the integer 1.
  for (int i = 0; i < 128; ++i) hex += "a1616b";
  hex += "01";
  Doc d(hex.c_str());
  std::string path = "k";
  for (int i = 1; i < 128; ++i) path += ".k";
  ASSERT_EQ(path.size(), 255u);
  EXPECT_EQ(d.int_at(path.c_str()), 1);
  path += ".";  // 256 characters, though the walk would end at the same value
  EXPECT_EQ(d.int_at(path.c_str()), -999);
}

TEST(CoreCborFind, RootMustBeAWellFormedMapOrArray) {
  // In order: an integer and a text as root, no input, a map without its break, a second key
  // without a value, a break inside a counted array, and a tag around a map.
  for (const char* h : {"01", "6161", "", "bf616101", "a26161016162", "81ff", "c1a0"}) {
    SCOPED_TRACE(h);
    Doc d(h);
    velk_cbor_value v;
    EXPECT_EQ(d.find("", &v), -1);
    EXPECT_EQ(d.reader.error, -1);
  }
  // Only the first item has to be well formed; the two bytes after the empty map are ignored.
  Doc trailing("a0 00 00");
  velk_cbor_value v;
  EXPECT_EQ(trailing.find("", &v), 0);
}

TEST(CoreCborReader, TypeCodes) {
  // 8e announces 14 items. The tag c1 and its content 00 count as one, so the step after the tag
  // must land on f4. Positive 00 and negative 20 share one type code.
  Doc d("8e 00 20 40 60 80 a0 c1 00 f4 f5 f6 f7 f0 f9 3e00 fb 3ff199999999999a");
  const int expected[] = {VELK_CBOR_TYPE_INTEGER, VELK_CBOR_TYPE_INTEGER, VELK_CBOR_TYPE_BYTES,
                          VELK_CBOR_TYPE_TEXT,    VELK_CBOR_TYPE_ARRAY,   VELK_CBOR_TYPE_MAP,
                          VELK_CBOR_TYPE_TAG,     VELK_CBOR_TYPE_BOOLEAN, VELK_CBOR_TYPE_BOOLEAN,
                          VELK_CBOR_TYPE_NULL,    VELK_CBOR_TYPE_UNDEFINED, VELK_CBOR_TYPE_SIMPLE,
                          VELK_CBOR_TYPE_HALF_FLOAT, VELK_CBOR_TYPE_DOUBLE};
  velk_cbor_value root, it;
  ASSERT_EQ(d.find("", &root), 0);
  ASSERT_EQ(velk_cbor_enter_array(&root, &it), 0);
  for (int code : expected) {
    ASSERT_EQ(velk_cbor_at_end(&it), 0);
    EXPECT_EQ(velk_cbor_type(&it), code);
    ASSERT_EQ(velk_cbor_next(&it), 0);
  }
  // At the end there is no current item: the type is invalid and a further step fails.
  EXPECT_EQ(velk_cbor_at_end(&it), 1);
  EXPECT_EQ(velk_cbor_type(&it), VELK_CBOR_TYPE_INVALID);
  EXPECT_EQ(velk_cbor_next(&it), -1);
}

TEST(CoreCborReader, IntegerGettersTruncate) {
  Doc d("86 1b0000000100000001 24 1bffffffffffffffff 3bffffffffffffffff 3a7fffffff 6161");
  struct Case {
    const char* path;
    int rc;
    int32_t as_int;
    int64_t as_int64;
  };
  // The getters keep the low bits instead of failing: 0x100000001 reads as 1 in 32 bits. Item 4
  // stores 0x7fffffff and means -1 - 2147483647, which is exactly INT32_MIN.
  const Case cases[] = {
      {"0", 0, 1, 0x100000001LL},
      {"1", 0, -5, -5},
      {"2", 0, -1, -1},                  // 2^64-1 wraps
      {"3", 0, 0, 0},                    // -2^64 keeps its low bits
      {"4", 0, INT32_MIN, INT32_MIN},
      {"5", -1, 0, 0},                   // text is no integer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    velk_cbor_value v;
    ASSERT_EQ(d.find(c.path, &v), 0);
    // Set beforehand because the text row compares them after both getters have failed.
    int32_t i32 = 0;
    int64_t i64 = 0;
    EXPECT_EQ(velk_cbor_get_int(&v, &i32), c.rc);
    EXPECT_EQ(velk_cbor_get_int64(&v, &i64), c.rc);
    EXPECT_EQ(i32, c.as_int);
    EXPECT_EQ(i64, c.as_int64);
  }
}

TEST(CoreCborReader, Booleans) {
  Doc d("83 f4 f5 01");
  velk_cbor_value v;
  // Neither 0 nor 1, so the first check shows that false was really written.
  uint8_t b = 9;
  ASSERT_EQ(d.find("0", &v), 0);
  EXPECT_EQ(velk_cbor_get_bool(&v, &b), 0);
  EXPECT_EQ(b, 0);
  ASSERT_EQ(d.find("1", &v), 0);
  EXPECT_EQ(velk_cbor_get_bool(&v, &b), 0);
  EXPECT_EQ(b, 1);
  ASSERT_EQ(d.find("2", &v), 0);
  // The integer 1 does not pass for true.
  EXPECT_EQ(velk_cbor_get_bool(&v, &b), -1);
}

TEST(CoreCborReader, CopyStringNeedsRoomForTheNul) {
  const std::string t47(47, 'a'), t48(48, 'b');
  // 782f and 7830 are text heads with a one-byte length, 47 and 48. With the closing NUL the first
  // fills the 48-byte buffer exactly and the second needs 49.
  std::string hex = "82 782f";
  for (size_t i = 0; i < t47.size(); ++i) hex += "61";
  hex += " 7830";
  for (size_t i = 0; i < t48.size(); ++i) hex += "62";
  Doc d(hex.c_str());
  char buf[48];
  size_t n = 0;
  velk_cbor_value v;
  ASSERT_EQ(d.find("0", &v), 0);
  EXPECT_EQ(velk_cbor_copy_string(&v, buf, sizeof buf, &n), 0);
  EXPECT_EQ(n, 47u);
  EXPECT_EQ(std::string(buf), t47);
  ASSERT_EQ(d.find("1", &v), 0);
  EXPECT_EQ(velk_cbor_copy_string(&v, buf, sizeof buf, &n), -1);
  // The length output is optional, so null is accepted both here, where the copy fails, and below,
  // where it works.
  EXPECT_EQ(velk_cbor_copy_string(&v, buf, sizeof buf, nullptr), -1);
  char big[49];
  EXPECT_EQ(velk_cbor_copy_string(&v, big, sizeof big, nullptr), 0);
  EXPECT_EQ(std::string(big), t48);
}

TEST(CoreCborReader, CopyStringsAndBytes) {
  // ["", (_ "ab", "c"), h'0102', (_ h'03', h'04'), 5]
  Doc d("85 60 7f 626162 6163 ff 42 0102 5f 4103 4104 ff 05");
  velk_cbor_value v;
  char text[8];
  uint8_t bytes[2];
  size_t n = 99;
  ASSERT_EQ(d.find("0", &v), 0);
  // One byte is enough for an empty string, as only the NUL is stored.
  EXPECT_EQ(velk_cbor_copy_string(&v, text, 1, &n), 0);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(text[0], '\0');
  ASSERT_EQ(d.find("1", &v), 0);
  // The chunks "ab" and "c" arrive joined, without a trace of the split.
  EXPECT_EQ(velk_cbor_copy_string(&v, text, sizeof text, &n), 0);
  EXPECT_EQ(std::string(text), "abc");
  EXPECT_EQ(velk_cbor_copy_bytes(&v, bytes, sizeof bytes, &n), -1);  // text is not bytes
  ASSERT_EQ(d.find("2", &v), 0);
  EXPECT_EQ(velk_cbor_copy_bytes(&v, bytes, 2, &n), 0);  // exactly size bytes fit
  EXPECT_EQ(n, 2u);
  // Bytes need no room for a NUL, but a buffer one byte short is refused.
  EXPECT_EQ(velk_cbor_copy_bytes(&v, bytes, 1, &n), -1);
  EXPECT_EQ(velk_cbor_copy_string(&v, text, sizeof text, &n), -1);
  ASSERT_EQ(d.find("3", &v), 0);
  EXPECT_EQ(velk_cbor_copy_bytes(&v, bytes, 2, &n), 0);
  EXPECT_EQ(bytes[0], 3);
  EXPECT_EQ(bytes[1], 4);
  ASSERT_EQ(d.find("4", &v), 0);
  EXPECT_EQ(velk_cbor_copy_bytes(&v, bytes, 2, &n), -1);
}

TEST(CoreCborReader, BytesPointerAndLengthAcrossHeadSizes) {
  struct Case {
    std::string head;
    size_t length;
    size_t header;
  };
  const Case cases[] = {
      {"40", 0, 1},
      {"57", 23, 1},
      {"5818", 24, 2},
      {"58ff", 255, 2},
      {"590100", 256, 3},
      {"5a00010000", 65536, 5},
      {"5b0000000000000003", 3, 9},  // a long head for a short string is still read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::vector<uint8_t> buf = unhex("81" + c.head);
    // The 81 in front makes the string item 0 of an array. Its data therefore starts after that
    // byte and its own head: at offset 3 for "5818".
    buf.resize(buf.size() + c.length, 0x5A);
    velk_cbor_reader r;
    velk_cbor_value v;
    ASSERT_EQ(velk_cbor_array_item(&r, buf.data(), buf.size(), 0, &v), 0);
    size_t len = 99;
    EXPECT_EQ(velk_cbor_bytes_length(&v, &len), 0);
    EXPECT_EQ(len, c.length);
    // Reset so that the next call has to write the length itself.
    len = 99;
    EXPECT_EQ(velk_cbor_bytes_pointer(&v, &len), buf.data() + 1 + c.header);
    EXPECT_EQ(len, c.length);
  }
}

TEST(CoreCborReader, ChunkedAndOtherValuesHaveNoBytesPointer) {
  // Item 0 is a chunked byte string with a single chunk. Even that gets no pointer or length;
  // velk_cbor_copy_bytes() is the way to read chunked data.
  Doc d("83 5f 4101 ff 6161 01");
  velk_cbor_value v;
  size_t len = 0;
  for (const char* p : {"0", "1", "2"}) {
    ASSERT_EQ(d.find(p, &v), 0);
    EXPECT_EQ(velk_cbor_bytes_length(&v, &len), -1);
    EXPECT_EQ(velk_cbor_bytes_pointer(&v, &len), nullptr);
  }
}

TEST(CoreCborReader, IteratorsAndMapGet) {
  // Both strings encode {"a": [1, 2], "b": null}, once with counts and once with breaks, and must
  // behave the same.
  for (const char* h : {"a2 6161 82 01 02 6162 f6", "bf 6161 9f 01 02 ff 6162 f6 ff"}) {
    SCOPED_TRACE(h);
    Doc d(h);
    velk_cbor_value root, a, it, b;
    ASSERT_EQ(d.find("", &root), 0);
    ASSERT_EQ(velk_cbor_map_get(&root, "a", &a), 0);
    EXPECT_EQ(velk_cbor_map_get(&root, "c", &b), -1);
    EXPECT_EQ(velk_cbor_map_get(&a, "a", &b), -1);  // not a map
    // A key whose value is null is found, unlike the missing "c".
    ASSERT_EQ(velk_cbor_map_get(&root, "b", &b), 0);
    EXPECT_EQ(velk_cbor_type(&b), VELK_CBOR_TYPE_NULL);
    EXPECT_EQ(velk_cbor_enter_array(&root, &it), -1);  // not an array
    ASSERT_EQ(velk_cbor_enter_array(&a, &it), 0);
    int32_t sum = 0, x;
    // Testing for the end first works for both forms, so the caller needs no item count.
    while (!velk_cbor_at_end(&it)) {
      ASSERT_EQ(velk_cbor_get_int(&it, &x), 0);
      sum += x;
      ASSERT_EQ(velk_cbor_next(&it), 0);
    }
    EXPECT_EQ(sum, 3);
  }
}

TEST(CoreCborReader, MapGetMatchesChunkedKeys) {
  // Both keys read "ab", the first split into "a" and "b". The lookup returns 1, so the first
  // match wins, and neither the prefix "a" nor the longer "abc" matches.
  Doc d("a2 7f 6161 6162 ff 01 62 6162 02");
  velk_cbor_value root, v;
  int32_t x = 0;
  ASSERT_EQ(d.find("", &root), 0);
  ASSERT_EQ(velk_cbor_map_get(&root, "ab", &v), 0);
  ASSERT_EQ(velk_cbor_get_int(&v, &x), 0);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(velk_cbor_map_get(&root, "a", &v), -1);
  EXPECT_EQ(velk_cbor_map_get(&root, "abc", &v), -1);
}

TEST(CoreCborReader, ArrayItem) {
  const auto buf = unhex("9f 0a 0b 0c ff");
  velk_cbor_reader r;
  velk_cbor_value v;
  int32_t x;
  ASSERT_EQ(velk_cbor_array_item(&r, buf.data(), buf.size(), 2, &v), 0);
  ASSERT_EQ(velk_cbor_get_int(&v, &x), 0);
  EXPECT_EQ(x, 12);
  // Index 3 falls on the break byte, which is not an item.
  EXPECT_EQ(velk_cbor_array_item(&r, buf.data(), buf.size(), 3, &v), -1);
  const auto map = unhex("a0");
  EXPECT_EQ(velk_cbor_array_item(&r, map.data(), map.size(), 0, &v), -1);
}

TEST(CoreCborReader, ItemLength) {
  struct Case {
    const char* hex;
    size_t length;
  };
  // The result is the size of the first complete item, or 0 if there is none. "bf616101" lacks its
  // break and gives 0; with the break it gives 5, and the extra 00 is not counted. A lone break is
  // no item either.
  const Case cases[] = {
      {"bf616101", 0},
      {"bf616101ff00", 5},
      {"a1616101", 4},
      {"00", 1},
      {"", 0},
      {"ff", 0},
  };
  for (const auto& c : cases) {
    const auto b = unhex(c.hex);
    EXPECT_EQ(velk_cbor_item_length(b.data(), b.size()), c.length) << c.hex;
  }
  EXPECT_EQ(velk_cbor_item_length(nullptr, 4), 0u);
}

TEST(CoreCborReader, ReadsWhatTheWriterWrote) {
  uint8_t buf[256];
  const uint8_t key[32] = {1, 2, 3};
  velk_cbor_writer w;
  ASSERT_EQ(velk_cbor_writer_init(&w, buf, sizeof buf), 0);
  velk_cbor_append_string(&w, "op", "hello");
  velk_cbor_open_array(&w, "signers");
  velk_cbor_open_map_item(&w);
  velk_cbor_append_bytes(&w, "pubkey", key, sizeof key);
  // The map and the array are still open here; finish closes both and the root.
  const size_t n = velk_cbor_writer_finish(&w);
  ASSERT_GT(n, 0u);
  // The whole buffer is passed, yet the result is n, since the length follows from the item's own
  // structure.
  EXPECT_EQ(velk_cbor_item_length(buf, sizeof buf), n);
  velk_cbor_reader r;
  velk_cbor_value v;
  ASSERT_EQ(velk_cbor_find(&r, buf, n, "signers.0.pubkey", &v), 0);
  size_t len = 0;
  const uint8_t* p = velk_cbor_bytes_pointer(&v, &len);
  ASSERT_EQ(len, 32u);
  EXPECT_EQ(p[2], 3);
  char op[8];
  ASSERT_EQ(velk_cbor_find(&r, buf, n, "op", &v), 0);
  ASSERT_EQ(velk_cbor_copy_string(&v, op, sizeof op, nullptr), 0);
  EXPECT_STREQ(op, "hello");
}

}  // namespace
