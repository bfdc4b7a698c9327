/*
 * Fixes the exact wording of the model's errors in two forms: a display text for people and a
 * debug text that shows the variant and its payload. Errors of the lower layers convert to
 * StoreError, which puts the layer's name in front of their own text. The first table goes through
 * that conversion, while the second one asks the lower errors directly. The last test covers the
 * hex form of hashes, which some of these texts contain.
 */
#include "velk/document/errors.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"

namespace velk::document {
namespace {

using testing::H;

// One table row. The error member is a StoreError, so a row may start with a lower-layer error and
// have it converted on the way in.
struct ErrorText {
  StoreError error;
  std::string display;
  std::string debug;
};

// Every variant's display and debug text, nested errors included.
TEST(StoreErrorText, DisplayAndDebugOfEveryVariant) {
  // 62 zeros and "ab" make the 64 digits a hash needs. The uneven ending would show digits that
  // were swapped or cut off.
  const std::string h = std::string(62, '0') + "ab";
  Hash hash = *Hash::from_hex(h);
  // Wrapping adds one prefix per layer: decode("d") reads "decode: d" alone and "cbor: decode: d"
  // here. A validation entry with an empty path prints its message without a colon, as "m2" does.
  // Schema validation displays only the number of errors, and its debug text lists them. A missing
  // message prints as None and a present one as Some.
  const std::vector<ErrorText> cases = {
      {StoreError::MissingField{"uid"}, "missing required field: uid", R"(MissingField("uid"))"},
      {StoreError::InvalidField{"bad"}, "invalid field shape: bad", R"(InvalidField("bad"))"},
      {StoreError::NotFound{}, "document not found", "NotFound"},
      {StoreError::AlreadyDeleted{}, "cannot edit a deleted document", "AlreadyDeleted"},
      {StoreError::Validation{{{"a.b", "m1"}, {"", "m2"}}},
       "write-rule validation failed: a.b: m1; m2",
       R"(Validation([ValidationError { path: "a.b", message: "m1" }, ValidationError { path: "", message: "m2" }]))"},
      {StoreError::Validation{}, "write-rule validation failed: 0 error(s)", "Validation([])"},
      {StoreError::SchemaValidation{{{"a", "required", "m"}, {"b", "type:number", std::nullopt}, {"c", "x", "y"}}},
       "schema validation failed: 3 error(s)",
       R"(SchemaValidation([SchemaValidationError { field: "a", error: "required", message: Some("m") }, )"
       R"(SchemaValidationError { field: "b", error: "type:number", message: None }, )"
       R"(SchemaValidationError { field: "c", error: "x", message: Some("y") }]))"},
      {StoreError::Signer{"core gone"}, "signer error: core gone", R"(Signer("core gone"))"},
      {CborError::oversized(20000000), "cbor: encoded payload exceeds 16777216 bytes (20000000 bytes)",
       "Cbor(Oversized(20000000))"},
      {CborError::serialize("s"), "cbor: serialize: s", R"(Cbor(Serialize("s")))"},
      {CborError::encode("e"), "cbor: encode: e", R"(Cbor(Encode("e")))"},
      {CborError::decode("d"), "cbor: decode: d", R"(Cbor(Decode("d")))"},
      {DocumentError::not_a_map(), "document: document must be a CBOR map at the top level",
       "Document(NotAMap)"},
      {DocumentError::cbor("decode: unexpected end"), "document: cbor: decode: unexpected end",
       R"(Document(Cbor("decode: unexpected end")))"},
      {OperatorError::invalid("x"), "operator: invalid update shape: x", R"(Operator(Invalid("x")))"},
      {OperatorError::inc_non_numeric("a.b"), "operator: $inc on non-numeric field 'a.b'",
       R"(Operator(IncNonNumeric("a.b")))"},
      {OperatorError::push_non_array("p"), "operator: $push on non-array field 'p'",
       R"(Operator(PushNonArray("p")))"},
      {OperatorError::add_to_set_non_array("s"), "operator: $addToSet on non-array field 's'",
       R"(Operator(AddToSetNonArray("s")))"},
      {FilterError::mismatch("m"), "filter: filter mismatch: m", R"(Filter(Mismatch("m")))"},
      {FilterError::invalid("i"), "filter: invalid filter: i", R"(Filter(Invalid("i")))"},
      {PersistenceError::not_found(hash), "persistence: not found: " + h,
       "Persistence(NotFound(Hash(" + h + ")))"},
      {PersistenceError::backend("disk"), "persistence: backend: disk", R"(Persistence(Backend("disk")))"},
      {StoreError::TypeAlreadyRegistered{"note"}, "type 'note' is already registered",
       R"(TypeAlreadyRegistered("note"))"},
      {StoreError::RenderHandler{"no table"}, "render handler: no table", R"(RenderHandler("no table"))"},
      // Texts are quoted with escapes in debug forms.
      {StoreError::InvalidField{"a\"b\\c\nd\x01"}, "invalid field shape: a\"b\\c\nd\x01",
       R"(InvalidField("a\"b\\c\nd\u{1}"))"},
  };
  for (const auto& c : cases) {
    // Display passes the text through unchanged, control characters included; only the debug form
    // below quotes and escapes it.
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// These two error types are checked on their own, without a StoreError around them, so their texts
// carry no layer prefix beyond their own wording.
TEST(LowerErrorText, JsonConvAndHashParseErrors) {
  struct Case {
    // The rows hold finished strings instead of errors, which lets two unrelated error types share
    // one table.
    std::string display, debug, want_display, want_debug;
  };
  const std::vector<Case> cases = {
      {JsonConvError::non_text_key("Integer(1)").display(), JsonConvError::non_text_key("Integer(1)").debug(),
       "non-text map key encountered (path: Integer(1))", R"x(NonTextKey("Integer(1)"))x"},
      {JsonConvError::unsupported("tag 1").display(), JsonConvError::unsupported("tag 1").debug(),
       "unsupported value: tag 1", R"(Unsupported("tag 1"))"},
      {JsonConvError::invalid_buf_hex("odd length: 3").display(), JsonConvError::invalid_buf_hex("odd length: 3").debug(),
       "invalid __buf hex: odd length: 3", R"(InvalidBufHex("odd length: 3"))"},
      {JsonConvError::json("eof").display(), JsonConvError::json("eof").debug(), "json: eof", R"(Json("eof"))"},
      {HashParseError::wrong_length(66).display(), HashParseError::wrong_length(66).debug(),
       "hex string must be 64 chars, got 66", "WrongLength(66)"},
      {HashParseError::invalid_character().display(), HashParseError::invalid_character().debug(),
       "invalid hex character", "InvalidCharacter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.display, c.want_display);
    EXPECT_EQ(c.debug, c.want_debug);
  }
}

TEST(HashText, FromHexAcceptsBothCasesAndDisplaysLower) {
  // 4 + 60 characters give the required 64. Starting with 00 also shows that leading zeros are
  // kept.
  std::string upper = "00FF" + std::string(60, 'A');
  auto h = Hash::from_hex(upper);
  ASSERT_TRUE(h.ok());
  // The text is made again from the bytes, so the case of the input is lost and equal hashes print
  // alike.
  EXPECT_EQ(h->hex(), "00ff" + std::string(60, 'a'));
  EXPECT_EQ(h->debug(), "Hash(" + h->hex() + ")");

  // The error carries the length that was found, not the one that was expected.
  EXPECT_EQ(Hash::from_hex(std::string(66, '0')).error(), HashParseError::wrong_length(66));
  // Length is judged before the characters.
  EXPECT_EQ(Hash::from_hex(std::string(63, 'z')).error(), HashParseError::wrong_length(63));
  // The length is right here, so the check reaches the characters and has to find the bad one in
  // the very last place.
  EXPECT_EQ(Hash::from_hex(std::string(63, '0') + "g").error(), HashParseError::invalid_character());
  // Two digits per byte with the high half first: 0x0a keeps its zero and does not shrink to "a".
  EXPECT_EQ(hex_encode(Bytes{0x0a, 0x1b}), "0a1b");
  EXPECT_EQ(hex_encode(Bytes{}), "");
}

}  // namespace
}  // namespace velk::document
