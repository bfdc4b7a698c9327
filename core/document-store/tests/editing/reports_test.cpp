/*
 * Checks what can be reported from a type's write rules: their CBOR form, the CBOR form of a
 * single permission, and the actions and fields a schema offers. sample_rules feeds the rendering,
 * read-back and capabilities tests, so a change to it shifts the expectations of all three. The
 * read-back tests send the rendered value through the rule and permission parsers, which holds
 * writer and parser to the same format.
 */
#include "velk/document/editing/reports.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"
#include "velk/document/editing/permission.h"
#include "velk/document/editing/permission_eval.h"
#include "velk/document/share.h"

namespace velk::document {
namespace {

using namespace testing;
using P = PermissionExpr;

RuleSpec rule(P allow, std::optional<LocalizedText> label = std::nullopt) {
  RuleSpec r;
  r.allow = std::move(allow);
  r.label = std::move(label);
  return r;
}

FieldRuleSpec field_rule(P allow) {
  FieldRuleSpec r;
  r.allow = std::move(allow);
  return r;
}

// Mixes rules that need only a permission with tags, which has extra parts, so both the short and
// the map form get rendered. The label on delete_ and the category on tags don't show up in the
// CBOR; they surface only in the capabilities.
TypeWriteRules sample_rules() {
  TypeWriteRules w;
  w.delete_ = rule(P::field("owner"), LocalizedText{{"en", "Delete"}, {"de", "Löschen"}});
  ChildRuleSpec comment;
  comment.create = rule(P::role("editor"));
  comment.delete_ = rule(P::any_of({P::field("author"), P::parent_field("owner")}));
  comment.fields.emplace("text", field_rule(P::field("author")));
  w.children.emplace("comment", comment);
  FieldRuleSpec tags = field_rule(P::require("tag"));
  tags.add = rule(P::any());
  tags.remove = rule(P::uid({1, 2}));
  // Written with z first, but std::map sorts its keys, so the rendered unless has locked before z.
  tags.unless = std::map<std::string, cbor::Value>{{"z", I(1)}, {"locked", Bool(true)}};
  tags.immutable = true;
  tags.category = Category::Content;
  w.fields.emplace("tags", tags);
  w.fields.emplace("title", field_rule(P::field("owner")));
  return w;
}

// The order is fixed: $delete, then $child, then the fields by name. Inside a field's map it is
// allow, immutable, unless, add, remove. Empty rules give an empty map with no placeholder keys.
TEST(WriteRulesValue, RendersInOrderWithShortForms) {
  EXPECT_EQ(write_rules_value(TypeWriteRules{}), M());
  EXPECT_EQ(write_rules_value(sample_rules()),
            M({{"$delete", T("owner")},
               {"$child", M({{"comment", M({{"$create", M({{"role", T("editor")}})},
                                            {"$delete", A({T("author"), T("^owner")})},
                                            {"text", T("author")}})}})},
               {"tags", M({{"allow", M({{"require", T("tag")}})},
                           {"immutable", Bool(true)},
                           {"unless", M({{"locked", Bool(true)}, {"z", I(1)}})},
                           {"add", T("any")},
                           {"remove", B({1, 2})}})},
               {"title", T("owner")}}));
  // A role permission is itself a map, so alone it stands as {role: editor}. Once immutable is set
  // the rule needs keys of its own, and the permission moves down under allow.
  FieldRuleSpec editor = field_rule(P::role("editor"));
  EXPECT_EQ(field_rule_value(editor), M({{"role", T("editor")}}));
  editor.immutable = true;
  EXPECT_EQ(field_rule_value(editor), M({{"allow", M({{"role", T("editor")}})}, {"immutable", Bool(true)}}));
}

// Compares permissions rather than whole specs, because labels and categories aren't part of the
// rendered value and can't come back from it.
TEST(WriteRulesValue, ReadsBackThroughTheParsers) {
  const TypeWriteRules w = sample_rules();
  const Value v = write_rules_value(w);
  EXPECT_EQ(WriteRules::delete_rule(v), w.delete_->allow);
  auto child = child_type_rules(v, "comment");
  ASSERT_TRUE(child.has_value());
  const ChildRuleSpec& c = w.children.at("comment");
  EXPECT_EQ(WriteRules::create_rule(*child), c.create->allow);
  EXPECT_EQ(WriteRules::delete_rule(*child), c.delete_->allow);
  EXPECT_EQ(WriteRules::rule_for(*child, "text")->allow, c.fields.at("text").allow);

  auto tags = WriteRules::rule_for(v, "tags");
  ASSERT_TRUE(tags.has_value());
  const FieldRuleSpec& t = w.fields.at("tags");
  EXPECT_EQ(tags->allow, t.allow);
  EXPECT_EQ(tags->add, (Rule{t.add->allow, std::nullopt}));
  // A one-uid Uids member reads back as Uid: the same writer.
  EXPECT_EQ(tags->remove, (Rule{P::uid({1, 2}), std::nullopt}));
  EXPECT_EQ(tags->unless, M({{"locked", Bool(true)}, {"z", I(1)}}));
  EXPECT_TRUE(tags->immutable);
  EXPECT_EQ(WriteRules::rule_for(v, "title")->allow, P::field("owner"));
}

TEST(PermissionValue, RoundTripsUpToTheSameWriters) {
  const Value doc = M({{"owner", B({7})}});
  // The writers are an empty uid, the two uids named in the lists below, and 7, the owner stored
  // in the document.
  const UidBytes writers[] = {{}, {1}, {2}, {7}};
  struct Case {
    P expr;
    P reads_back;
  };
  // The second expression is what the parser makes of the first one's CBOR. They differ where two
  // expressions share a written form: a field called any is written like the keyword, ^x like a
  // parent field, and an any_of of plain uids like a uid list. An empty array reads back as an
  // empty any_of.
  const Case cases[] = {
      {P::any(), P::any()},
      {P::none(), P::none()},
      {P::uid({}), P::uid({})},
      {P::uid_list({{1}, {2}}), P::uid_list({{1}, {2}})},
      {P::uid_list({}), P::any_of({})},
      {P::any_of({P::uid({1}), P::uid({2})}), P::uid_list({{1}, {2}})},
      {P::field("owner"), P::field("owner")},
      {P::field("any"), P::any()},
      {P::field("^x"), P::parent_field("x")},
      {P::parent_field("owner"), P::parent_field("owner")},
      {P::role("r"), P::role("r")},
      {P::require("p"), P::require("p")},
      {P::any_of({P::field("owner"), P::any_of({P::role("r")})}), P::any_of({P::field("owner"), P::any_of({P::role("r")})})},
  };
  for (const auto& c : cases) {
    auto back = parse_permission(permission_value(c.expr));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.reads_back) << diagnostic(permission_value(c.expr));
  }
  // The changed forms still admit the same writers.
  for (const auto& c : {cases[4], cases[5]}) {
    for (const auto& w : writers) {
      // Neither pair names a role or a parent field, so the two null pointers aren't needed to
      // decide.
      WriteContext ctx{doc, nullptr, nullptr, w};
      EXPECT_EQ(*permission_allows(c.expr, ctx), *permission_allows(c.reads_back, ctx));
    }
  }
}

TEST(Capabilities, ActionsFieldsAndMeta) {
  TypeSchema schema;
  schema.name = "note";
  schema.meta.label = {{"en", "Note"}};
  schema.meta.icon = "pen";
  FieldSpec title = FieldSpec::of(FieldKind::String, true);
  title.label = LocalizedText{{"en", "Title"}};
  title.placeholder = LocalizedText{{"en", "Untitled"}};
  // history has no write rule in sample_rules: it must appear among the fields yet add no action.
  FieldSpec history = FieldSpec::of(FieldKind::Array);
  history.temporal = TemporalSettings{"note_history", "at"};
  schema.fields.emplace("title", title);
  schema.fields.emplace("history", history);
  schema.write = sample_rules();
  TypeShareSettings share;
  share.private_ = true;
  schema.share = share;

  const TypeCapabilities caps = capabilities(schema);
  EXPECT_EQ(caps.type, "note");
  EXPECT_EQ(caps.meta, schema.meta);
  EXPECT_EQ(caps.share, schema.share);
  std::vector<std::string> keys;
  for (const auto& a : caps.actions) keys.push_back(a.key);
  // Keys follow the rendering order. Child rules get the prefix $child.comment., and tags yields
  // three keys, its own plus one each for add and remove.
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.comment.$create", "$child.comment.$delete",
                                            "$child.comment.text", "tags", "tags.add", "tags.remove", "title"}));
  EXPECT_EQ(caps.actions[0].label, (LocalizedText{{"de", "Löschen"}, {"en", "Delete"}}));
  // No label was set on this rule, so the key itself is used as the English text.
  EXPECT_EQ(caps.actions[1].label, (LocalizedText{{"en", "$child.comment.$create"}}));
  EXPECT_EQ(caps.actions[4].category, Category::Content);
  ASSERT_EQ(caps.fields.size(), 2u);
  EXPECT_EQ(caps.fields.begin()->first, "history");
  EXPECT_EQ(caps.fields.at("history").temporal, (TemporalSettings{"note_history", "at"}));
  EXPECT_EQ(caps.fields.at("title").placeholder, title.placeholder);

  // A schema without write rules offers no actions, rather than failing.
  TypeSchema bare;
  bare.name = "empty";
  EXPECT_TRUE(capabilities(bare).actions.empty());
}

}  // namespace
}  // namespace velk::document
