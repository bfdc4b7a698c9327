/*
 * Checks the bytes that get signed and hashed, and the record type that holds them. Signing
 * payloads are compared with fixed hex vectors, because a signature made over one encoding does
 * not verify over another. The content hash is tested as SHA-256 over the canonical bytes left
 * after certain top-level keys are dropped. The remaining tests cover how a document reads
 * duplicate or wrongly typed entries, and how an envelope's root is chosen.
 */
#include "velk/document/document.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "velk/document/cbor.h"

namespace velk::document {
namespace {

using namespace testing;

// The three keys sort by encoded bytes, and the head byte carries the length, so time and type
// (64) come before intent (66). The sizes add up as 1 + 5 + 1 + 5 + 2 + 7 + 7 = 28.
TEST(Claim, GenesisOfTypeTAtTime1IsThe28ByteVector) {
  auto claim = signing_payload(Intent::create("t", 1));
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ(hex_encode(*claim),
            "a364" "74696d65" "01" "64" "74797065" "6174" "66" "696e74656e74" "66" "637265617465");
  EXPECT_EQ(claim->size(), 28u);
}

// An edit carries the root where a creation carries the type. 58 20 is the head of a 32-byte
// string, so the sum is 1 + 5 + 2 + 32 + 5 + 1 + 7 + 5 = 58.
TEST(Claim, EditOfZeroRootAtTime1IsThe58ByteVector) {
  auto claim = signing_payload(Intent::edit(H(0), 1));
  ASSERT_TRUE(claim.ok());
  EXPECT_EQ(hex_encode(*claim), "a364726f6f745820" + std::string(64, '0') +
                                    "6474696d6501" "66696e74656e74" "6465646974");
  EXPECT_EQ(claim->size(), 58u);
}

TEST(Claim, NegativeTimeIsANegativeInteger) {
  auto claim = signing_payload(Intent::create("t", -1));
  ASSERT_TRUE(claim.ok());
  // CBOR stores a negative n as -1 - n under its own major type, so -1 is the single byte 20. The
  // 14 hex digits cover the map head, the key and that byte.
  EXPECT_EQ(hex_encode(*claim).substr(0, 14), "a364" "74696d65" "20");
}

// The hash names the content: entry order, and the entries that name, sign
// or localise a state, do not change it.
TEST(ContentHash, InvariantUnderReorderingAndUnhashedKeys) {
  Document base = D({{"a", I(1)}, {"b", M({{"x", I(1)}, {"y", I(2)}})}, {"_type", T("note")}});
  Hash h = base.content_hash().value();

  std::vector<Document> same = {
      D({{"_type", T("note")}, {"b", M({{"y", I(2)}, {"x", I(1)}})}, {"a", I(1)}}),
      D({{"a", I(1)}, {"_id", T("x")}, {"b", M({{"x", I(1)}, {"y", I(2)}})}, {"_type", T("note")}}),
      D({{"signed", A({M({{"uid", B({1})}})})}, {"a", I(1)}, {"b", M({{"x", I(1)}, {"y", I(2)}})}, {"_type", T("note")}}),
      D({{"a", I(1)}, {"b", M({{"x", I(1)}, {"y", I(2)}})}, {"_type", T("note")}, {"hash", B(repeat(9, 32))}}),
      D({{"luid", B({7})}, {"a", I(1)}, {"b", M({{"x", I(1)}, {"y", I(2)}})}, {"_type", T("note")}}),
  };
  for (std::size_t i = 0; i < same.size(); ++i) {
    EXPECT_EQ(same[i].content_hash().value(), h) << "case " << i;
  }

  // These keys also look like bookkeeping, yet they are hashed: adding one of them to the base
  // must give another hash.
  std::vector<std::pair<std::string, cbor::Value>> differing = {
      {"time", I(1)}, {"root", B(repeat(1, 32))}, {"prev", B(repeat(2, 32))},
      {"uid", B({3})}, {"update", M({})}, {"createdAt", I(5)},
  };
  for (const auto& [key, value] : differing) {
    // A fresh copy for each key, so that a difference can come from that key alone.
    Document d = base;
    d.set(key, value);
    EXPECT_NE(d.content_hash().value(), h) << key;
  }
  // Only top-level entries are left out: a nested _id is content.
  Document nested = base;
  nested.set("b", M({{"x", I(1)}, {"y", I(2)}, {"_id", T("n")}}));
  EXPECT_NE(nested.content_hash().value(), h);
}

TEST(ContentHash, IsSha256OfHashableBytes) {
  Document d = D({{"a", I(1)}, {"hash", B(repeat(1, 32))}});
  auto bytes = d.hashable_bytes().value();
  // a1 is a map of one pair, 61 61 the text "a" and 01 its value. The hash entry has gone, so a
  // document can store its own hash without changing it.
  EXPECT_EQ(hex_encode(bytes), "a1616101");
  EXPECT_EQ(d.content_hash().value(), sha256_digest(bytes));
}

TEST(DocumentRecord, FromCborAndFromValue) {
  auto ok = Document::from_cbor(unhex("a1616101ff"));  // trailing byte ignored
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok->get("a"), I(1));

  auto not_map = Document::from_cbor(unhex("01"));
  ASSERT_FALSE(not_map.ok());
  EXPECT_EQ(not_map.error(), DocumentError::not_a_map());

  // The map head promises one pair, but the input ends after the key.
  auto truncated = Document::from_cbor(unhex("a16161"));
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().kind, DocumentError::Kind::Cbor);
  EXPECT_TRUE(truncated.error().text.starts_with("decode: ")) << truncated.error().text;

  // 257 nested arrays are one more than the reader accepts. The depth error must arrive as a
  // decode error, ahead of the complaint that the top level is not a map.
  Bytes deep(257, 0x81);
  deep.push_back(0x01);
  auto too_deep = Document::from_cbor(deep);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_TRUE(too_deep.error().text.starts_with("decode: "));

  EXPECT_FALSE(Document::from_value(A({})).ok());
}

TEST(DocumentRecord, AccessorsTakeTheFirstEntryAndReadWrongKindsAsAbsent) {
  // Building from a value keeps both entries for k. The set below overwrites the first one in
  // place and leaves the second at 2.
  Document d = D({{"k", I(1)}, {"k", I(2)}});
  d.set("k", I(3));
  EXPECT_EQ(d.entries().size(), 2u);
  EXPECT_EQ(*d.get("k"), I(3));
  EXPECT_EQ(d.entries()[1].second, I(2));
  // A key that is not present yet is appended at the end.
  d.set("new", I(4));
  EXPECT_EQ(d.entries().back().first, T("new"));

  EXPECT_FALSE(D({{"root", B(repeat(1, 31))}}).root());
  EXPECT_EQ(D({{"root", B(repeat(1, 32))}}).root(), H(1));
  EXPECT_EQ(D({{"uid", B({1, 2, 3})}}).uid(), (Bytes{1, 2, 3}));
  // Time is read as an unsigned 64-bit number: -5 and 2^64 fall just outside on either side and
  // read as absent, while UINT64_MAX still fits.
  EXPECT_FALSE(D({{"time", I(-5)}}).time());
  EXPECT_FALSE(D({{"time", I(cbor::Integer(1) << 64)}}).time());
  EXPECT_EQ(D({{"time", I(UINT64_MAX)}}).time(), UINT64_MAX);
  // The first entry decides even when a later one has the right kind.
  EXPECT_FALSE(D({{"_type", I(1)}, {"_type", T("x")}}).doc_type());
  // Unlike the accessors above, a write entry of the wrong kind reads as an empty map and not as
  // absent.
  EXPECT_EQ(D({{"write", T("x")}}).write_settings(), cbor::Value::map());
  EXPECT_EQ(D({{"write", M({{"*", T("uid")}})}}).write_settings(), M({{"*", T("uid")}}));

  // with_hash returns a changed copy, so d itself gains no hash entry.
  Document h = d.with_hash(H(5));
  EXPECT_EQ(h.bytes_field("hash"), repeat(5, 32));
  EXPECT_FALSE(d.get("hash"));
}

TEST(DocumentRecord, UserFieldsDropReservedAndExtraKeys) {
  cbor::Map m;
  for (const char* k : {"_id", "hash", "time", "luid", "root", "prev", "_type", "parent", "signed",
                        "createdAt", "updatedAt", "title", "body", "update", "write"}) {
    m.emplace_back(T(k), I(1));
  }
  // A key that is not text can match no reserved name, so it has to survive the filter.
  m.emplace_back(I(7), I(1));
  Document d = Document::from_value(cbor::Value::map(m)).value();
  std::vector<std::string> extra = {"title"};
  auto fields = d.user_fields(extra);
  // title is dropped only because the caller lists it as extra; update and write are not reserved
  // here and stay.
  cbor::Map expect = {{T("body"), I(1)}, {T("update"), I(1)}, {T("write"), I(1)}, {I(7), I(1)}};
  EXPECT_EQ(fields, cbor::Value::map(expect));
}

TEST(SignatureEntry, OptionalFieldsWriteNoEntry) {
  // The two nullopt members must leave their keys out altogether, since a null entry would change
  // the encoded bytes.
  Signature s{{1}, "ed25519", {2}, std::nullopt, std::nullopt};
  EXPECT_EQ(s.to_cbor(), M({{"uid", B({1})}, {"algo", T("ed25519")}, {"sign", B({2})}}));
  s.signer_id = Bytes{3};
  s.claim = Bytes{4};
  EXPECT_EQ(s.to_cbor(), M({{"uid", B({1})}, {"algo", T("ed25519")}, {"sign", B({2})},
                            {"signerId", B({3})}, {"claim", B({4})}}));
}

TEST(EnvelopeRoot, RootThenPrevThenHashOfTheBytes) {
  auto encode = [](const cbor::Value& v) { return to_canonical_cbor(v).value(); };
  Bytes genesis = encode(M({{"_type", T("note")}}));
  // With neither root nor prev the document starts a chain, so its root is the digest of the very
  // bytes passed in.
  EXPECT_EQ(envelope_root(genesis).value(), sha256_digest(genesis));
  EXPECT_EQ(envelope_root(encode(M({{"root", B(repeat(1, 32))}, {"prev", B(repeat(2, 32))}}))).value(), H(1));
  EXPECT_EQ(envelope_root(encode(M({{"prev", B(repeat(2, 32))}}))).value(), H(2));
  // ff is a lone break code and begins no CBOR item, so the failure comes from parsing, before a
  // root is looked for.
  auto bad = envelope_root(unhex("ff"));
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is<StoreError::Document>());
}

TEST(MapBuilding, PushAppendsWithoutLookingForTheKey) {
  cbor::Map m = cbor_map_push({}, "a", I(1));
  // The map is moved in and handed back, so the result has to be assigned. The second "a" becomes
  // a second entry and replaces nothing.
  m = cbor_map_push(std::move(m), "a", I(2));
  m = cbor_map_push_hash(std::move(m), H(3));
  EXPECT_EQ(cbor::Value::map(m), M({{"a", I(1)}, {"a", I(2)}, {"hash", B(repeat(3, 32))}}));

  cbor::Value target = A({});
  // Pushing a field onto something other than a map leaves the value as it was and reports
  // nothing.
  Document::push_field(target, "x", I(1));
  EXPECT_EQ(target, A({}));
}

// A clock that returned seconds would give a number about a thousand times smaller and fail here.
TEST(Clock, NowMillisIsAfter2020) { EXPECT_GT(now_millis(), 1577836800000u); }

}  // namespace
}  // namespace velk::document
