/*
 * Pins the canonical CBOR encoder and the reader at their edges: the exact size limit, the order
 * of map keys and the nesting depth. Expected encodings are written as hex, so a change of a
 * single byte shows.
 */
#include "velk/document/cbor.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"

namespace velk::document {
namespace {

using namespace testing;

TEST(CanonicalCbor, SizeLimitIsInclusive) {
  // A byte string's head is 5 bytes at this length.
  auto exact = to_canonical_cbor(B(Bytes(kMaxCanonicalSize - 5, 0)));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->size(), kMaxCanonicalSize);

  // One more content byte gives 5 + 16777212 = 16777217, the smallest size that is refused.
  auto over = to_canonical_cbor(B(Bytes(kMaxCanonicalSize - 4, 0)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), CborError::oversized(kMaxCanonicalSize + 1));
  EXPECT_EQ(over.error().display(), "encoded payload exceeds 16777216 bytes (16777217 bytes)");
}

TEST(CanonicalCbor, KeysOrderByEncodedBytesAndTheInputStaysUnchanged) {
  cbor::Map m = {{T("a"), I(1)}, {B({0}), I(2)}, {I(-1), I(3)}, {I(10), I(4)}, {T("a"), I(5)}};
  cbor::Value v = cbor::Value::map(m);
  // Sorted by encoded key: 0a, 20, 41 00, then 61 61 twice. The equal keys both stay, in input
  // order.
  EXPECT_EQ(hex_encode(to_canonical_cbor(v).value()), "a5" "0a04" "2003" "410002" "616101" "616105");
  EXPECT_EQ(v, cbor::Value::map(m));
}

TEST(CborReading, FirstItemOnlyAndBoundedNesting) {
  EXPECT_EQ(read_cbor(unhex("0102")).value(), I(1));
  // 0x81 opens a one-element array, so this is 256 arrays around the integer 1. The 257th,
  // inserted below, is refused.
  Bytes nested(256, 0x81);
  nested.push_back(0x01);
  EXPECT_TRUE(read_cbor(nested).ok());
  nested.insert(nested.begin(), 0x81);
  auto deep = read_cbor(nested);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().kind, CborError::Kind::Decode);
  EXPECT_TRUE(deep.error().display().starts_with("decode: ")) << deep.error().display();
}

}  // namespace
}  // namespace velk::document
