/*
 * Checks the helpers that pull typed arguments out of a request's CBOR array and turn a wrong one
 * into the error text the caller sees. They fail in a fixed order: first the arguments must be an
 * array, then the index must exist, then the kind must fit, and for hashes the length must be 32.
 * The texts are compared in full because the document methods pass them on unchanged as their 400
 * messages. No server or store is needed, since each helper works on the value alone.
 */
#include "velk/app_base/endpoint_args.h"

#include <gtest/gtest.h>

namespace velk::app_base {
namespace {

using cbor::Value;

Value arr(std::initializer_list<Value> items) { return Value::array(cbor::Array(items)); }
// The size is the interesting part, as 31, 32 and 33 bytes sit around the hash length; the fill
// matters only where content is compared.
Value bytes(std::size_t n, uint8_t fill = 0xab) { return Value::bytes(cbor::ByteString(n, fill)); }

// A tagged value has no name of its own and reads "other", even when it wraps an integer.
TEST(EndpointArgsTest, KindNamesCoverEveryValueKind) {
  const std::pair<Value, const char*> cases[] = {
      {Value::integer(-1), "integer"}, {bytes(1), "bytes"},        {Value::floating(1.5), "float"},
      {Value::text("x"), "text"},      {Value::boolean(true), "bool"}, {Value::null(), "null"},
      {Value::tag(1, Value::integer(0)), "other"}, {arr({}), "array"}, {Value::map(), "map"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(value_kind_name(value), name);
}

TEST(EndpointArgsTest, ByteHashAndTextRulesGiveTheirTexts) {
  // Each row runs through three rules with an expected text for each. Bytes(31) at index 1, for
  // instance, passes as bytes, fails as a hash with "got 31" and fails as text with "got bytes";
  // the null before it is not looked at.
  const struct {
    const char* name;
    Value args;
    std::size_t index;
    std::string bytes_error, hash_error, text_error;  // empty: the rule passes
  } cases[] = {
      {"not an array", Value::map(), 0, "args must be an array (arg 0)",
       "args must be an array (arg 0)", "args must be an array (arg 0)"},
      {"missing", arr({bytes(32)}), 1, "missing argument at index 1", "missing argument at index 1",
       "missing argument at index 1"},
      {"integer", arr({Value::integer(5)}), 0, "arg 0: expected bytes, got integer",
       "arg 0: expected bytes, got integer", "arg 0: expected text, got integer"},
      {"short hash", arr({Value::null(), bytes(31)}), 1, "", "arg 1: hash must be 32 bytes, got 31",
       "arg 1: expected text, got bytes"},
      {"empty bytes", arr({bytes(0)}), 0, "", "arg 0: hash must be 32 bytes, got 0",
       "arg 0: expected text, got bytes"},
      {"hash, extra ignored", arr({bytes(32), Value::text("t")}), 0, "", "",
       "arg 0: expected text, got bytes"},
      {"text", arr({Value::text("note")}), 0, "arg 0: expected bytes, got text",
       "arg 0: expected bytes, got text", ""},
  };
  for (const auto& c : cases) {
    // Names the row in failure output, since the assertions are the same for each.
    SCOPED_TRACE(c.name);
    auto b = arg_bytes(c.args, c.index);
    EXPECT_EQ(b ? std::string() : b.error(), c.bytes_error);
    auto h = arg_hash(c.args, c.index);
    EXPECT_EQ(h ? std::string() : h.error(), c.hash_error);
    auto t = arg_text(c.args, c.index);
    EXPECT_EQ(t ? std::string() : t.error(), c.text_error);
  }
  // The rows above prove only that a value is accepted; these two prove that it comes through
  // unchanged.
  EXPECT_EQ(*arg_bytes(arr({bytes(3, 7)}), 0), (document::Bytes{7, 7, 7}));
  EXPECT_EQ(*arg_text(arr({Value::text("note")}), 0), "note");
}

TEST(EndpointArgsTest, DocumentIsArgumentTwoAsAMap) {
  cbor::Map m;
  m.emplace_back(Value::text("title"), Value::text("hi"));
  // The fourth entry is surplus and must be ignored.
  auto doc = arg_document(arr({bytes(1), Value::text("note"), Value::map(m), Value::null()}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->value(), Value::map(m));

  EXPECT_EQ(arg_document(arr({bytes(1), Value::text("note"), arr({})})).error(),
            "arg 2: document: NotAMap");
  EXPECT_EQ(arg_document(arr({bytes(1), Value::text("note")})).error(),
            "missing argument at index 2");
  EXPECT_EQ(arg_document(Value::text("x")).error(), "args must be an array (arg 2)");
}

TEST(EndpointArgsTest, HashOrHexTakesEitherCaseOrRawBytes) {
  cbor::ByteString raw(32);
  // Gives distinct bytes starting at 0xa0 and wrapping past 255: i=13 gives 0xfb, i=14 gives 0x02.
  // The hex form thus contains letters, without which the upper-case check would prove nothing.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7 + 0xa0);
  const auto expected = *document::Hash::from_bytes(raw);
  const auto lower = expected.hex();
  std::string upper = lower;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  EXPECT_EQ(*arg_hash_or_hex(arr({Value::text(lower)})), expected);
  EXPECT_EQ(*arg_hash_or_hex(arr({Value::text(upper)})), expected);
  EXPECT_EQ(*arg_hash_or_hex(arr({Value::bytes(raw)})), expected);

  std::string bad = lower;
  // Replacing one digit keeps the length at 64, so the failure comes from the character check and
  // not from the length check.
  bad[10] = 'g';
  // The length text counts characters, 62, not the 31 bytes they would decode to. A value that is
  // neither text nor bytes gets the plain "expected bytes" text.
  const std::pair<Value, std::string> failures[] = {
      {arr({Value::text(lower.substr(0, 62))}), "arg 0: hex string must be 64 chars, got 62"},
      {arr({Value::text(bad)}), "arg 0: invalid hex character"},
      {arr({}), "missing argument at index 0"},
      {Value::map(), "args must be an array (arg 0)"},
      {arr({Value::integer(1)}), "arg 0: expected bytes, got integer"},
      {arr({bytes(33)}), "arg 0: hash must be 32 bytes, got 33"},
  };
  for (const auto& [args, text] : failures) {
    auto result = arg_hash_or_hex(args);
    // Stops the test here because error() may only be read from a failed result.
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), text);
  }
}

}  // namespace
}  // namespace velk::app_base
