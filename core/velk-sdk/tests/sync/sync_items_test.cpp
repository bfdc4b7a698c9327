/*
 * Exercises the translation between lists of LogEntry and the CBOR value that carries them, in
 * both directions. Small builders make CBOR values by hand, so decoding also meets input the
 * encoder is not shown to write: unknown keys, repeated keys and wrong types. Encoding is checked
 * for key order and exact bytes, decoding for which optionals are set and for the error text, and
 * a round trip ties the two together. A decode result holds either items or an error, so each test
 * asserts which one before reading it.
 */
#include "velk/sdk/sync/sync_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "velk/cbor/codec.h"

namespace velk::sdk::sync {
namespace {

using cbor::Value;

Value T(const char* s) { return Value::text(s); }
// Tests that care only about a length leave the fill at 7, which also lets a decoded field be
// recognised: B(2) must come back as two bytes of 7.
Value B(std::size_t n, std::uint8_t fill = 7) { return Value::bytes(cbor::ByteString(n, fill)); }
Value I(cbor::Integer i) { return Value::integer(i); }
Value M(cbor::Map m) { return Value::map(std::move(m)); }
Value A(cbor::Array a) { return Value::array(std::move(a)); }

document::Hash hash_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b{};
  b.fill(fill);
  return document::Hash(b);
}

// Returns the keys in the order the map stores them, so a comparison checks field order as well as
// presence. It reads each key as text, so it is meant for maps with text keys only.
std::vector<std::string> keys_of(const Value& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.as_map()) out.push_back(k.as_text());
  return out;
}

// The smallest valid entry map, with `extra` pairs appended.
Value entry_map(cbor::Map extra = {}) {
  cbor::Map m{{T("hash"), B(32)}, {T("data"), B(3)}, {T("time"), I(5)}};
  // Pairs are appended with no check for repeats. Passing a key that is already there, such as a
  // second hash, is how the duplicate cases are built.
  for (auto& e : extra) m.push_back(std::move(e));
  return M(std::move(m));
}

TEST(SyncItemsEncode, WritesOnlyPresentFieldsInWireOrder) {
  LogEntry bare{hash_of(1), {1, 2}, 10, std::nullopt, std::nullopt};
  // The two signatures differ only in signerId and claim. The expected key lists below show that
  // signerId goes between uid and algo, and claim goes last, when they are present.
  Signature sig_bare{{9}, "ed25519", {8, 8}, std::nullopt, std::nullopt};
  Signature sig_full{{9}, "ed25519", {8, 8}, document::Bytes{4}, document::Bytes{5}};
  LogEntry full{hash_of(2), {3}, 11, 12, std::vector<Signature>{sig_bare, sig_full}};
  const std::vector<LogEntry> items{bare, full};

  const Value v = encode_sync_items(items);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(keys_of(v.as_array()[0]), (std::vector<std::string>{"hash", "data", "time"}));
  const Value& second = v.as_array()[1];
  EXPECT_EQ(keys_of(second),
            (std::vector<std::string>{"hash", "data", "time", "receivedAt", "signed"}));
  const Value& sigs = *second.find("signed");
  EXPECT_EQ(keys_of(sigs.as_array()[0]), (std::vector<std::string>{"uid", "algo", "sign"}));
  EXPECT_EQ(keys_of(sigs.as_array()[1]),
            (std::vector<std::string>{"uid", "signerId", "algo", "sign", "claim"}));
  EXPECT_EQ(*second.find("receivedAt"), I(12));
}

TEST(SyncItemsEncode, BytesAreShortestDefiniteForm) {
  const std::vector<LogEntry> items{LogEntry{hash_of(0xAB), {0xCD}, 1, std::nullopt, std::nullopt}};
  auto bytes = cbor::encode(encode_sync_items(items));
  ASSERT_TRUE(bytes);
  // CBOR's first byte has room for lengths and small integers up to 23. The 32-byte hash therefore
  // needs a separate length byte, 0x58 0x20, while the single data byte takes just 0x41 and the
  // time 1 is the one byte 0x01.
  std::vector<std::uint8_t> expected{0x81, 0xA3, 0x64, 'h', 'a', 's', 'h', 0x58, 0x20};
  expected.insert(expected.end(), 32, 0xAB);
  const std::vector<std::uint8_t> rest{0x64, 'd', 'a', 't', 'a', 0x41, 0xCD,
                                       0x64, 't',  'i', 'm', 'e', 0x01};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(*bytes, expected);
}

TEST(SyncItemsCodec, EmptyListIsEmptyArray) {
  EXPECT_EQ(encode_sync_items({}), A({}));
  auto decoded = decode_sync_items(A({}));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->empty());
}

TEST(SyncItemsCodec, RoundTripKeepsEveryField) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The cases keep empty apart from absent: an empty signature list or an empty signer id must
  // come back present and empty, not as nullopt. Empty data, an empty uid and an empty algo must
  // survive too.
  const std::vector<std::vector<LogEntry>> cases{
      {LogEntry{hash_of(1), {}, 0, std::nullopt, std::nullopt}},
      {LogEntry{hash_of(2), {1, 2, 3}, 1700000000000, 1700000000001, std::vector<Signature>{}}},
      // The full unsigned range travels: 2^64-1 is kept by bit pattern.
      {LogEntry{hash_of(3), {9}, static_cast<std::int64_t>(max), static_cast<std::int64_t>(max),
                std::nullopt}},
      {LogEntry{hash_of(4), std::vector<std::uint8_t>(5000, 1), 7, std::nullopt,
                std::vector<Signature>{{{1}, "ed25519", {2}, document::Bytes{}, std::nullopt},
                                       {{}, "", {}, std::nullopt, document::Bytes{3, 4}}}},
       LogEntry{hash_of(5), {6}, 8, 9, std::nullopt}},
  };
  for (const auto& items : cases) {
    const Value v = encode_sync_items(items);
    auto back = decode_sync_items(v);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, items);
  }
  // In memory this time is -1, which has the same 64 bits as 2^64-1. Equality after a round trip
  // does not show which of the two was written, so the encoded integer is checked by itself.
  const Value v = encode_sync_items(cases[2]);
  EXPECT_EQ(*v.as_array()[0].find("time"), I(static_cast<cbor::Integer>(max)));
}

TEST(SyncItemsDecode, NullOptionalsAreAbsentAndUnknownKeysIgnored) {
  const Value v = A({entry_map({{T("receivedAt"), Value::null()},
                                {T("signed"), Value::null()},
                                {T("root"), A({I(1), T("x")})},
                                {I(4), I(4)}}),
                     entry_map({{T("signed"), A({})}}),
                     entry_map({{T("signed"), A({M({{T("uid"), B(2)},
                                                     {T("signerId"), Value::null()},
                                                     {T("algo"), T("ed25519")},
                                                     {T("sign"), B(64)},
                                                     {T("claim"), Value::null()},
                                                     {T("extra"), T("y")}})})}})});
  // An unknown key may be of any type: the integer key 4 is passed over just like the text keys
  // root and extra.
  auto items = decode_sync_items(v);
  ASSERT_TRUE(items) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_FALSE((*items)[0].received_at);
  EXPECT_FALSE((*items)[0].signatures);
  // An empty array is a present list with no signatures, while the null in the first entry left
  // the field unset.
  ASSERT_TRUE((*items)[1].signatures);
  EXPECT_TRUE((*items)[1].signatures->empty());
  const Signature& s = (*(*items)[2].signatures)[0];
  EXPECT_EQ(s.uid, document::Bytes(2, 7));
  EXPECT_FALSE(s.signer_id);
  EXPECT_FALSE(s.claim);
}

TEST(SyncItemsDecode, RefusesTheWholeReplyAtTheFirstFault) {
  const Value good = entry_map();
  // Wraps one signature map in an otherwise valid entry, so the expected error can come only from
  // the signature.
  auto sig = [](cbor::Map m) { return A({entry_map({{T("signed"), A({M(std::move(m))})}})}); };
  // The right count for a hash but the wrong type: 32 integers in an array must not be accepted in
  // place of a byte string.
  cbor::Array hash_as_numbers(32, I(1));
  struct Case {
    const char* name;
    Value value;
    std::string error;
  };
  // The expected texts also fix which fault is reported. With several fields missing, hash is
  // named before data and data before time. A repeated key is a fault even if its first value was
  // null. A bad second element refuses the whole list, although the first one is valid.
  const std::vector<Case> cases{
      {"not an array", M({}), "invalid type: map, expected a sequence"},
      {"element not a map", A({good, I(3)}), "invalid type: integer `3`, expected struct LogEntry"},
      {"short hash", A({M({{T("hash"), B(31)}, {T("data"), B(1)}, {T("time"), I(1)}})}),
       "Hash must be 32 bytes, got 31"},
      {"long hash", A({M({{T("hash"), B(33)}, {T("data"), B(1)}, {T("time"), I(1)}})}),
       "Hash must be 32 bytes, got 33"},
      {"hash as numbers",
       A({M({{T("hash"), A(hash_as_numbers)}, {T("data"), B(1)}, {T("time"), I(1)}})}),
       "invalid type: sequence, expected bytes"},
      {"data as text", A({M({{T("hash"), B(32)}, {T("data"), T("x")}, {T("time"), I(1)}})}),
       "invalid type: string \"x\", expected bytes"},
      {"negative time", A({good, M({{T("hash"), B(32)}, {T("data"), B(1)}, {T("time"), I(-1)}})}),
       "invalid value: integer `-1`, expected u64"},
      {"time as float", A({M({{T("hash"), B(32)}, {T("data"), B(1)}, {T("time"), Value::floating(1.5)}})}),
       "invalid type: floating point `1.5`, expected u64"},
      {"receivedAt negative", A({entry_map({{T("receivedAt"), I(-5)}})}),
       "invalid value: integer `-5`, expected u64"},
      {"duplicate hash", A({entry_map({{T("hash"), B(32)}})}), "duplicate field `hash`"},
      {"duplicate null receivedAt",
       A({entry_map({{T("receivedAt"), Value::null()}, {T("receivedAt"), I(1)}})}),
       "duplicate field `receivedAt`"},
      {"missing all: hash first", A({M({{T("root"), B(32)}})}), "missing field `hash`"},
      {"missing data before time", A({M({{T("hash"), B(32)}})}), "missing field `data`"},
      {"missing time", A({M({{T("hash"), B(32)}, {T("data"), B(1)}})}), "missing field `time`"},
      {"signed not array", A({entry_map({{T("signed"), M({})}})}),
       "invalid type: map, expected a sequence"},
      {"signature not map", A({entry_map({{T("signed"), A({T("s")})}})}),
       "invalid type: string \"s\", expected struct Signature"},
      {"signature missing uid first", sig({{T("x"), I(1)}}), "missing field `uid`"},
      {"signature missing algo", sig({{T("uid"), B(1)}, {T("sign"), B(1)}}), "missing field `algo`"},
      {"signature missing sign", sig({{T("uid"), B(1)}, {T("algo"), T("a")}}), "missing field `sign`"},
      {"signature algo as bytes", sig({{T("uid"), B(1)}, {T("algo"), B(1)}, {T("sign"), B(1)}}),
       "invalid type: byte array, expected a string"},
      {"signature signerId as text",
       sig({{T("uid"), B(1)}, {T("algo"), T("a")}, {T("sign"), B(1)}, {T("signerId"), T("k")}}),
       "invalid type: string \"k\", expected bytes"},
      {"signature duplicate uid",
       sig({{T("uid"), B(1)}, {T("uid"), B(1)}, {T("algo"), T("a")}, {T("sign"), B(1)}}),
       "duplicate field `uid`"},
  };
  for (const auto& c : cases) {
    // All the cases share the assertions below, so the name is what tells a reader of the output
    // which one failed.
    SCOPED_TRACE(c.name);
    auto result = decode_sync_items(c.value);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST(SyncItemsDecode, RefusesTimeFarBelowZero) {
  // The value model holds -2^64 .. 2^64-1, so the far negative end is the
  // out-of-range integer beyond int64 that a peer can send.
  const Value below = A({M({{T("hash"), B(32)}, {T("data"), B(1)}, {T("time"), I(cbor::kIntegerMin)}})});
  auto result = decode_sync_items(below);
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the very start, so it gives 0 for this prefix and npos
  // otherwise. The rest of the text, with the number in it, is left open.
  EXPECT_EQ(result.error().rfind("invalid value: ", 0), 0u) << result.error();
}

}  // namespace
}  // namespace velk::sdk::sync
