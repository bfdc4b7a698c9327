/*
 * Follows a type schema from its field specs to the findings on a document. Registering a type
 * translates its specs to JSON Schema and compiles that; validating converts the CBOR document to
 * JSON and runs the compiled schema over it. Most tests go through a DocumentStore, while the
 * later ones call the translator, the compiler and the validator directly. A finding consists of a
 * dotted path, a code that may include the violated limit, and an optional message.
 */
#include "velk/document/schema_validator.h"

#include <cmath>

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "velk/document/store.h"

namespace velk::document {
namespace {

using namespace testing;
using nlohmann::json;

FieldSpec spec(FieldKind kind, bool required = false) { return FieldSpec::of(kind, required); }

// Takes the spec by value and returns the edited copy, so a table row can be written as one
// expression. The lambdas capture nothing, which is what lets them convert to a plain function
// pointer.
FieldSpec with(FieldSpec s, void (*edit)(FieldSpec&)) {
  edit(s);
  return s;
}

// Leaves the message out, so the rows below compare only the path and the code.
struct Finding {
  std::string field, code;
  bool operator==(const Finding&) const = default;
};

// GoogleTest prints a failed comparison through this operator; without it the findings would show
// up as raw bytes.
std::ostream& operator<<(std::ostream& os, const Finding& f) { return os << f.field << "/" << f.code; }

// Registers a type with the one field "f" and validates {"f": value} (or {}
// when the value is absent).
std::vector<Finding> check_field(const FieldSpec& field, const std::optional<cbor::Value>& value) {
  DocumentStore store(nullptr);
  TypeSchema schema;
  schema.name = "t";
  schema.fields.emplace("f", field);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(store.register_schema(schema, {}).ok());
  // The absent case leaves the key out entirely; a null value would be a different input and would
  // not test "required".
  cbor::Value doc = value ? M({{"f", *value}, {"_type", T("t")}}) : M({{"_type", T("t")}});
  auto r = store.validate_schema("t", doc);
  std::vector<Finding> out;
  if (r.ok()) return out;
  const auto* sv = r.error().as<StoreError::SchemaValidation>();
  EXPECT_NE(sv, nullptr);
  for (const auto& e : sv->errors) out.push_back({e.field, e.error});
  return out;
}

// An empty want means that the value must be accepted.
struct Case {
  const char* name;
  FieldSpec field;
  std::optional<cbor::Value> value;
  std::vector<Finding> want;
};

TEST(SchemaValidation, FieldSpecTimesValue) {
  // Codes carry the limit after a colon, and number limits print as floats: a minimum of 0 gives
  // "min:0.0". Text length counts characters, so two accented letters of two bytes each pass a
  // maximum of 2. Dates are checked as numbers, which is why text gives "type:number". Array
  // positions count from 0 in the path, so a bad second element is "f.1".
  const std::vector<Case> cases = {
      {"uid of 32 bytes", spec(FieldKind::Uid), B(repeat(1, 32)), {}},
      {"uid of 31 bytes", spec(FieldKind::Uid), B(repeat(1, 31)), {{"f", "binaryLength:32"}}},
      {"uid holding text", spec(FieldKind::Uid), T("x"), {{"f", "binaryLength:32"}}},
      {"hash of 33 bytes", spec(FieldKind::Hash), B(repeat(1, 33)), {{"f", "binaryLength:32"}}},
      {"maxLength", with(spec(FieldKind::String), [](FieldSpec& s) { s.max_length = 2; }), T("abc"),
       {{"f", "maxLength:2"}}},
      {"maxLength counts characters", with(spec(FieldKind::String), [](FieldSpec& s) { s.max_length = 2; }),
       T("\xc3\xa9\xc3\xa9"), {}},
      {"minLength", with(spec(FieldKind::String), [](FieldSpec& s) { s.min_length = 2; }), T("a"),
       {{"f", "minLength:2"}}},
      {"pattern", with(spec(FieldKind::String), [](FieldSpec& s) { s.pattern = "^a+$"; }), T("ab"),
       {{"f", "pattern"}}},
      {"pattern matches", with(spec(FieldKind::String), [](FieldSpec& s) { s.pattern = "^a+$"; }), T("aa"), {}},
      {"string given number", spec(FieldKind::String), I(1), {{"f", "type:string"}}},
      {"enum", with(spec(FieldKind::Enum), [](FieldSpec& s) { s.values = {{"a", "b"}}; }), T("x"),
       {{"f", "enum:a,b"}}},
      {"enum member", with(spec(FieldKind::Enum), [](FieldSpec& s) { s.values = {{"a", "b"}}; }), T("b"), {}},
      {"number given text", spec(FieldKind::Number), T("1"), {{"f", "type:number"}}},
      {"minimum", with(spec(FieldKind::Number), [](FieldSpec& s) { s.minimum = 0; }), I(-1), {{"f", "min:0.0"}}},
      {"maximum", with(spec(FieldKind::Number), [](FieldSpec& s) { s.maximum = 10.5; }), F(11), {{"f", "max:10.5"}}},
      {"boolean given 1", spec(FieldKind::Boolean), I(1), {{"f", "type:boolean"}}},
      {"date given text", spec(FieldKind::Date), T("today"), {{"f", "type:number"}}},
      {"array given map", spec(FieldKind::Array), M({}), {{"f", "type:array"}}},
      {"array items schema",
       with(spec(FieldKind::Array), [](FieldSpec& s) { s.items = ItemsSpec::schema(FieldSpec::of(FieldKind::Number)); }),
       A({I(1), T("x")}), {{"f.1", "type:number"}}},
      {"array items properties",
       with(spec(FieldKind::Array),
            [](FieldSpec& s) {
              // Describes the array's elements as objects with a required name. The second element
              // is empty, so the path runs through its index: "f.1.name".
              FieldMap p;
              p.emplace("name", FieldSpec::of(FieldKind::String, true));
              s.items = ItemsSpec::properties(p);
            }),
       A({M({{"name", T("x")}}), M({})}), {{"f.1.name", "required"}}},
      {"object property required",
       with(spec(FieldKind::Object),
            [](FieldSpec& s) {
              // The finding names the missing property, "f.name", and not the object around it.
              // The undeclared key "other" causes no finding.
              FieldMap p;
              p.emplace("name", FieldSpec::of(FieldKind::String, true));
              s.properties = p;
            }),
       M({{"other", I(1)}}), {{"f.name", "required"}}},
      {"object given array", spec(FieldKind::Object), A({}), {{"f", "type:object"}}},
      {"required top-level field missing", spec(FieldKind::String, true), std::nullopt, {{"f", "required"}}},
      {"optional field missing", spec(FieldKind::String), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_field(c.field, c.value), c.want) << c.name;
  }
}

TEST(SchemaValidation, MessagesOfTheCustomKeywords) {
  DocumentStore store(nullptr);
  TypeSchema schema;
  schema.name = "t";
  schema.fields.emplace("owner", FieldSpec::of(FieldKind::Uid));
  ASSERT_TRUE(store.register_schema(schema, {}).ok());
  // The document has no _type entry; the type to check against comes from the first argument. 31
  // bytes is one short of a uid.
  auto r = store.validate_schema("t", M({{"owner", B(repeat(0, 31))}}));
  ASSERT_FALSE(r.ok());
  const auto& errors = r.error().as<StoreError::SchemaValidation>()->errors;
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "must be a Buffer of 32 bytes");
  EXPECT_EQ(r.error().display(), "schema validation failed: 1 error(s)");
}

TEST(SchemaValidation, UnknownTypesAndUnnamedEntriesAreAccepted) {
  DocumentStore store(nullptr);
  // Without a registered schema nothing is checked, not even whether the value has a JSON form:
  // the tag here would be an error for a registered type.
  EXPECT_TRUE(store.validate_schema("never-registered", M({{"x", cbor::Value::tag(1, I(1))}})).ok());
  TypeSchema schema;
  schema.name = "t";
  schema.fields.emplace("a", FieldSpec::of(FieldKind::Number));
  ASSERT_TRUE(store.register_schema(schema, {}).ok());
  // Fields the schema does not declare are accepted, and so is a one-byte hash entry, because this
  // type declares no such field.
  EXPECT_TRUE(store.validate_schema("t", M({{"a", I(1)}, {"extra", T("x")}, {"hash", B({1})}})).ok());
}

TEST(SchemaValidation, DocumentWithoutJsonFormGivesOneRootError) {
  DocumentStore store(nullptr);
  TypeSchema schema;
  // The type has no fields at all, so the error can only come from the conversion to JSON, which
  // happens before the schema is applied.
  schema.name = "t";
  ASSERT_TRUE(store.register_schema(schema, {}).ok());
  auto r = store.validate_schema("t", M({{"a", cbor::Value::tag(1, I(1))}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().as<StoreError::SchemaValidation>()->errors,
            (std::vector<SchemaValidationError>{{"root", "cbor_to_json", "unsupported value: tag 1"}}));
}

// A type whose schema cannot be compiled stays registered, and its documents
// are refused instead of passing unchecked.
TEST(SchemaValidation, TypeWhoseSchemaFailsToCompileRefusesItsDocuments) {
  // One spec that can be built but not compiled.
  struct Bad {
    const char* name;
    FieldSpec field;
  };
  // The rows fail for different reasons: an enum with nothing to choose from, a limit that is not
  // a finite number, a pattern with an open group, and a pattern that needs a back-reference.
  const std::vector<Bad> cases = {
      {"enum without values", FieldSpec::of(FieldKind::Enum)},
      {"minimum not finite", with(FieldSpec::of(FieldKind::Number), [](FieldSpec& s) { s.minimum = NAN; })},
      {"pattern not a regex", with(FieldSpec::of(FieldKind::String), [](FieldSpec& s) { s.pattern = "(a"; })},
      {"pattern with a back-reference",
       with(FieldSpec::of(FieldKind::String), [](FieldSpec& s) { s.pattern = "(a)\\1"; })},
  };
  for (const auto& c : cases) {
    // A new store per row, since the name "bad" stays taken after a failed registration.
    DocumentStore store(nullptr);
    TypeSchema schema;
    schema.name = "bad";
    schema.fields.emplace("f", c.field);
    auto r = store.register_schema(schema, {});
    ASSERT_FALSE(r.ok()) << c.name;
    const auto& errors = r.error().as<StoreError::SchemaValidation>()->errors;
    ASSERT_EQ(errors.size(), 1u);
    // The field holds the type's name here and not a path, because the whole type is at fault and
    // no single value.
    EXPECT_EQ(errors[0].field, "bad");
    EXPECT_EQ(errors[0].error, "schema_compile");
    EXPECT_TRUE(errors[0].message->starts_with("failed to compile schema for 'bad': ")) << *errors[0].message;

    // The call reported an error, and yet the type and its schema can be looked up.
    EXPECT_TRUE(store.type_info("bad"));
    EXPECT_TRUE(store.schema("bad"));
    // Validation repeats the compile error whatever the document holds, so the caller can tell it
    // from a finding about the data.
    auto v = store.validate_schema("bad", M({{"f", T("anything")}}));
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_EQ(v.error().as<StoreError::SchemaValidation>()->errors.at(0).error, "schema_compile");
  }
  // The translation step refuses an enum without values by itself, with a plain string as the
  // error and no store involved.
  EXPECT_EQ(type_schema_to_json_schema(FieldSpec::of(FieldKind::Enum)).error(),
            "enum field declared without `values` — invalid schema");
}

// A peer's document may hold a very long text; matching it against a
// pattern must not exhaust the stack.
TEST(SchemaValidation, LongTextAgainstAPattern) {
  FieldSpec field = FieldSpec::of(FieldKind::String);
  field.pattern = "^a+$";
  std::string text(100000, 'a');
  EXPECT_EQ(check_field(field, T(text)), std::vector<Finding>{});
  // With only the last character wrong, the match has to go through the whole text before it
  // fails, so the failing path gets the same length as the matching one.
  text.back() = 'b';
  EXPECT_EQ(check_field(field, T(text)), (std::vector<Finding>{{"f", "pattern"}}));
}

TEST(JsonSchemaValidator, ErrorAtTheDocumentItselfIsRoot) {
  // The set of compiled validators can be filled and used without a store.
  SchemaValidators validators;
  TypeSchema schema;
  schema.name = "t";
  ASSERT_TRUE(DocumentStore::compile_type_schema(validators, schema).ok());
  // The result is a pair of the findings and a flag for success. The number 5 stands where the
  // document object should be, so the error has an empty path, which is reported as "root".
  auto [errors, valid] = run_schema_validator(validators, "t", json(5));
  EXPECT_FALSE(valid);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].field, "root");
  EXPECT_EQ(errors[0].error, "type:object");
  // A type without a compiled validator counts as valid.
  EXPECT_TRUE(run_schema_validator(validators, "unknown", json(5)).second);
}

// Whole numbers of any size written as floats are integers; found by fuzzing
// (a float past the range of long long was converted to one).
TEST(JsonSchemaValidator, IntegerTypeOfFloats) {
  // What counts is whether the value has a fraction, not how it is written: 3.0 passes and 2.5
  // does not. 4.4e49 is whole, since doubles that large have no fractional digits left, and 1e-300
  // must not be taken for 0.
  auto integer = JsonSchema::compile({{"type", "integer"}}).value();
  const std::pair<json, bool> cases[] = {
      {json(3), true},     {json(3.0), true},   {json(4.4e49), true}, {json(-1e300), true},
      {json(2.5), false},  {json(1e-300), false}, {json("3"), false},
  };
  for (const auto& [value, valid] : cases) {
    // No findings means that the value is valid.
    EXPECT_EQ(integer->validate(value).empty(), valid) << value.dump();
  }
}

TEST(JsonSchemaValidator, CustomKeywordsAndBuffers) {
  struct KeywordCase {
    json schema;
    std::string error;  // empty: compiles
  };
  // The keyword's own value is checked when compiling. binaryLength refuses 1.0, although the
  // integer type above accepts 3.0 in a document.
  for (const auto& c : std::vector<KeywordCase>{
           {{{"binaryType", true}}, ""},
           {{{"binaryType", false}}, "`binaryType` must be `true`"},
           {{{"binaryType", 1}}, "`binaryType` must be `true`"},
           {{{"binaryLength", 4}}, ""},
           {{{"binaryLength", -1}}, "`binaryLength` must be a non-negative integer"},
           {{{"binaryLength", 1.0}}, "`binaryLength` must be a non-negative integer"},
       }) {
    auto r = JsonSchema::compile(c.schema);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.schema.dump();
  }

  struct BufferCase {
    json value;
    bool buffer;
    std::size_t length;
  };
  // A buffer is an object whose only key is __buf and whose value is text with an even number of
  // hex digits, in either case. "0A" is one byte and the empty text is a buffer of length 0. A
  // second key makes it an ordinary object.
  for (const auto& c : std::vector<BufferCase>{
           {{{"__buf", "0A"}}, true, 1},
           {{{"__buf", ""}}, true, 0},
           {{{"__buf", "0"}}, false, 0},
           {{{"__buf", "0g"}}, false, 0},
           {{{"__buf", "00"}, {"x", 1}}, false, 0},
           {{{"__buf", 5}}, false, 0},
           {json("00"), false, 0},
       }) {
    // No row expects 99, so a length that was never written shows up as a mismatch.
    std::size_t len = 99;
    EXPECT_EQ(is_json_buffer(c.value, &len), c.buffer) << c.value.dump();
    if (c.buffer) {
      EXPECT_EQ(len, c.length);
    }
  }

  auto binary = JsonSchema::compile({{"binaryType", true}}).value();
  auto errors = binary->validate(json("x"));
  ASSERT_EQ(errors.size(), 1u);
  // binaryType has no limit to report, so the code is the bare keyword without a colon.
  EXPECT_EQ(to_schema_validation_error(errors[0]).error, "binaryType");
  EXPECT_EQ(errors[0].message, "must be a Buffer");
}

TEST(SchemaTranslation, TypeSchemaDocument) {
  TypeSchema schema;
  schema.name = "t";
  // Added out of order on purpose of the comparison: JSON arrays compare in order, so "required"
  // has to come out as b, c. A hash field becomes a bare binaryLength of 32, without a type
  // keyword.
  schema.fields.emplace("b", FieldSpec::of(FieldKind::String, true));
  schema.fields.emplace("a", FieldSpec::of(FieldKind::Array));
  schema.fields.emplace("c", FieldSpec::of(FieldKind::Hash, true));
  EXPECT_EQ(type_schema_document(schema).value(), json::parse(R"({
    "type": "object",
    "properties": {"a": {"type": "array"}, "b": {"type": "string"}, "c": {"binaryLength": 32}},
    "required": ["b", "c"],
    "additionalProperties": true})"));
  // Without required fields the "required" key is left out and not written as an empty array,
  // while "properties" stays even when empty.
  TypeSchema empty;
  EXPECT_EQ(type_schema_document(empty).value(),
            json::parse(R"({"type": "object", "properties": {}, "additionalProperties": true})"));
}

}  // namespace
}  // namespace velk::document
