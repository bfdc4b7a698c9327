// The schema methods through the UI bridge.
#include "velk/app_base/schema_endpoints.h"

#include <gtest/gtest.h>

#include "endpoint_fixture.h"

namespace velk::app_base {
namespace {

using namespace testing;
using document::FieldKind;
using document::FieldSpec;

cbor::Value localized(const char* en) { return map_of({{"en", text(en)}}); }

// Builds one type that covers the different shapes a field description can take: plain scalars, an
// enum with values, an array of objects and an array of a single scalar. Only title has a label
// and only kind has values, so the tests can see that optional keys are left out where a field
// does not set them.
document::TypeSchema note_schema() {
  document::TypeSchema s;
  s.name = "note";
  s.meta.label = {{"en", "Note"}, {"de", "Notiz"}};
  s.meta.icon = "note";
  FieldSpec title = FieldSpec::of(FieldKind::String, true);
  title.label = document::LocalizedText{{"en", "Title"}};
  s.fields.emplace("title", title);
  s.fields.emplace("plain", FieldSpec::of(FieldKind::Number));
  FieldSpec kind = FieldSpec::of(FieldKind::Enum);
  kind.values = std::vector<std::string>{"a", "b"};
  s.fields.emplace("kind", kind);
  document::FieldMap entry;
  entry.emplace("who", FieldSpec::of(FieldKind::Uid, true));
  FieldSpec members = FieldSpec::of(FieldKind::Array);
  // Items given as properties describe an object with named fields, here who. The tags field below
  // uses the other form, where items is itself one field spec.
  members.items = document::ItemsSpec::properties(entry);
  s.fields.emplace("members", members);
  FieldSpec tags = FieldSpec::of(FieldKind::Array);
  tags.items = document::ItemsSpec::schema(FieldSpec::of(FieldKind::String));
  s.fields.emplace("tags", tags);
  return s;
}

class SchemaEndpoints : public EndpointFixture {
 protected:
  // The endpoints are registered before a test body runs, while schemas are added later in the
  // body, so the methods have to look at the store on each call and not when they are registered.
  SchemaEndpoints() { register_schema_endpoints(*server_, services_); }
};

TEST_F(SchemaEndpoints, EmptyRegistryAnswersEmptyListAndMap) {
  EXPECT_EQ(call("schema.list", cbor::Value::array()).data, cbor::Value::array());
  EXPECT_EQ(call("schema.allCapabilities", cbor::Value::array()).data, cbor::Value::map());
}

// The three methods that take a type share one argument check. The container must be an array,
// then the first element must be a string, and only then is the type looked up. So the integer 5
// is a bad request (400), while the well-formed name ghost is not found (404).
TEST_F(SchemaEndpoints, TypeArgumentErrorsAndUnknownTypes) {
  ASSERT_TRUE(services_->store->register_schema(note_schema(), {}));
  for (const char* op : {"schema.get", "schema.writeRules", "schema.capabilities"}) {
    EXPECT_EQ(call(op, map_of({})).msg, "args must be array") << op;
    EXPECT_EQ(call(op, array_of({})).msg, "expected [type: string]") << op;
    EXPECT_EQ(call(op, array_of({cbor::Value::integer(5)})).code, 400) << op;
    const Answer unknown = call(op, array_of({text("ghost")}));
    EXPECT_EQ(unknown.code, 404) << op;
    EXPECT_EQ(unknown.msg, "Unknown document type: ghost") << op;
    // Elements after the type are ignored, not rejected.
    EXPECT_TRUE(call(op, array_of({text("note"), cbor::Value::integer(1)})).ok) << op;
  }
}

TEST_F(SchemaEndpoints, DescriptionsCopyTheSchemaKeyByKey) {
  ASSERT_TRUE(services_->store->register_schema(note_schema(), {}));
  const cbor::Value meta = map_of({{"label", map_of({{"de", text("Notiz")}, {"en", text("Note")}})},
                                   {"icon", text("note")}});
  EXPECT_EQ(call("schema.list", cbor::Value::array()).data,
            array_of({map_of({{"type", text("note")}, {"meta", meta}})}));

  const Answer got = call("schema.get", array_of({text("note")}));
  ASSERT_TRUE(got.ok) << got.msg;
  EXPECT_EQ(field(got.data, "type"), text("note"));
  EXPECT_EQ(field(got.data, "meta"), meta);
  const cbor::Value fields = field(got.data, "fields");
  // Each field states required, even when it is false. An items object built from properties has
  // only type and properties, with required on the inner fields, while items built from a single
  // spec is a full field description with its own required. Compare members with tags.
  EXPECT_EQ(fields, map_of({
                        {"kind", map_of({{"type", text("enum")}, {"required", cbor::Value::boolean(false)},
                                         {"values", array_of({text("a"), text("b")})}})},
                        {"members", map_of({{"type", text("array")}, {"required", cbor::Value::boolean(false)},
                                            {"items", map_of({{"type", text("object")},
                                                              {"properties", map_of({{"who", map_of({
                                                                  {"type", text("uid")},
                                                                  {"required", cbor::Value::boolean(true)}})}})}})}})},
                        {"plain", map_of({{"type", text("number")}, {"required", cbor::Value::boolean(false)}})},
                        {"tags", map_of({{"type", text("array")}, {"required", cbor::Value::boolean(false)},
                                         {"items", map_of({{"type", text("string")},
                                                           {"required", cbor::Value::boolean(false)}})}})},
                        {"title", map_of({{"type", text("string")}, {"required", cbor::Value::boolean(true)},
                                          {"label", localized("Title")}})},
                    }));

  const Answer caps = call("schema.capabilities", array_of({text("note")}));
  ASSERT_TRUE(caps.ok) << caps.msg;
  ASSERT_TRUE(caps.data.is_map());
  std::vector<std::string> keys;
  for (const auto& [k, v] : caps.data.as_map()) keys.push_back(k.as_text());
  // Comparing the collected keys as a vector fixes their order as well as their presence, and an
  // extra key would fail too.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "meta", "fields", "actions"}));  // no share settings
  // The combined answer is keyed by type name and must hold exactly what the single call gave, so
  // the two methods cannot drift apart.
  EXPECT_EQ(call("schema.allCapabilities", cbor::Value::array()).data, map_of({{"note", caps.data}}));
  // Only the shape of the rules is checked here, not their content.
  EXPECT_TRUE(call("schema.writeRules", array_of({text("note")})).data.is_map());
}

}  // namespace
}  // namespace velk::app_base
