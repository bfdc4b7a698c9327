/*
 * Checks the parsers that turn CBOR values into permission expressions, rules and per-field rules.
 * The kind of value decides the kind of expression, and a value that fits none gives an empty
 * optional instead of an error. A field rule can be a bare expression or a structured map whose
 * parts are read separately. The WriteRules lookups find an entry by key in a rules map and pass
 * on its parsed form.
 */
#include "velk/document/editing/permission.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"

namespace velk::document {
namespace {

using namespace testing;
using P = PermissionExpr;

TEST(ParsePermission, Table) {
  struct Case {
    const char* name;
    Value in;
    std::optional<P> want;
  };
  // An array of nothing but byte strings becomes a uid list with order and duplicates kept; one
  // member of another kind turns it into an or-expression. Members that don't parse are dropped,
  // so [1, "owner"] keeps just the owner field. An empty array is a valid or-expression without
  // members, not a parse failure. The keywords are case-sensitive: "Any" names a field.
  const Case cases[] = {
      {"any", T("any"), P::any()},
      {"none", T("none"), P::none()},
      {"Any is a field", T("Any"), P::field("Any")},
      {"empty text", T(""), P::field("")},
      {"dotted field", T("owner.uid"), P::field("owner.uid")},
      {"caret alone", T("^"), P::parent_field("")},
      {"parent field", T("^owner"), P::parent_field("owner")},
      {"empty bytes", B({}), P::uid({})},
      {"bytes", B({1, 2}), P::uid({1, 2})},
      {"empty array", A(), P::any_of({})},
      {"all bytes", A({B({1}), B({2}), B({1})}), P::uid_list({{1}, {2}, {1}})},
      {"bytes and field", A({B({1}), T("owner")}), P::any_of({P::uid({1}), P::field("owner")})},
      {"bad member dropped", A({I(1), T("owner")}), P::any_of({P::field("owner")})},
      {"nested", A({A({B({1})}), A({T("a"), I(1)})}), P::any_of({P::uid_list({{1}}), P::any_of({P::field("a")})})},
      {"role", M({{"role", T("editor")}}), P::role("editor")},
      {"role wins", M({{"require", T("publish")}, {"role", T("editor")}}), P::role("editor")},
      {"require when role not text", M({{"role", I(5)}, {"require", T("admin")}}), P::require("admin")},
      {"other map", M({{"x", T("y")}}), std::nullopt},
      {"empty map", M(), std::nullopt},
      {"integer", I(1), std::nullopt},
      {"null", Null(), std::nullopt},
      {"bool", Bool(true), std::nullopt},
      {"tag", Value::tag(1, T("any")), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission(c.in), c.want) << c.name;
}

TEST(RuleFromValue, Table) {
  EXPECT_EQ(Rule::from_value(T("owner")), (Rule{P::field("owner"), std::nullopt}));
  // `unless` is stored as it stands, even when it isn't a map.
  EXPECT_EQ(Rule::from_value(M({{"allow", T("any")}, {"unless", I(3)}})), (Rule{P::any(), I(3)}));
  // Without a usable `allow` there is no rule at all; a lone `unless` isn't enough either.
  EXPECT_EQ(Rule::from_value(M({{"allow", I(1)}, {"unless", M()}})), std::nullopt);
  EXPECT_EQ(Rule::from_value(M({{"role", T("r")}})), (Rule{P::role("r"), std::nullopt}));
  EXPECT_EQ(Rule::from_value(M({{"unless", M()}})), std::nullopt);
}

TEST(ParseFieldRule, Table) {
  // The other members keep their defaults, so comparing with this also proves that the short form
  // sets nothing but `allow`.
  auto only_allow = [](P p) {
    FieldRule r;
    r.allow = std::move(p);
    return r;
  };
  FieldRule structured;
  structured.allow = P::role("editor");
  structured.add = Rule{P::any(), M({{"locked", Bool(true)}})};
  // The input gives "remove" as bare text, which becomes a rule with no `unless`; "add" uses the
  // map form and carries one.
  structured.remove = Rule{P::field("owner"), std::nullopt};
  structured.unless = M({{"a", I(1)}});
  structured.immutable = true;

  FieldRule role_with_unless;
  // `allow` stays empty: the presence of "unless" makes the map structured, and there "role" is no
  // longer read as an expression.
  role_with_unless.unless = M();

  struct Case {
    const char* name;
    Value in;
    std::optional<FieldRule> want;
  };
  // With "allow" given twice, the second decides even though 1 isn't an expression, so it clears
  // the first. An `unless` that is text is ignored, and `immutable` needs a real boolean, so "yes"
  // leaves it false.
  const Case cases[] = {
      {"short text", T("owner"), only_allow(P::field("owner"))},
      {"short role", M({{"role", T("editor")}}), only_allow(P::role("editor"))},
      {"role and unless is structured without allow", M({{"role", T("editor")}, {"unless", M()}}), role_with_unless},
      {"structured", M({{"allow", M({{"role", T("editor")}})},
                        {"add", M({{"allow", T("any")}, {"unless", M({{"locked", Bool(true)}})}})},
                        {"remove", T("owner")},
                        {"unless", M({{"a", I(1)}})},
                        {"immutable", Bool(true)}}),
       structured},
      {"later key decides", M({{"allow", T("any")}, {"allow", I(1)}}), FieldRule{}},
      {"unless text ignored, immutable text false", M({{"allow", T("any")}, {"unless", T("x")}, {"immutable", T("yes")}}),
       only_allow(P::any())},
      {"not an expression", I(3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_field_rule(c.in), c.want) << c.name;
}

TEST(WriteRules, LookupsTakeFirstExactEntry) {
  // "tags[*]" appears twice with different rules so that the lookup shows which one counts: the
  // first, unlike repeated keys within a field rule, where the last decides.
  const Value rules = M({{"$create", T("any")},
                         {"$delete", I(1)},
                         {"tags[*]", T("owner")},
                         {"tags[*]", T("any")},
                         {"title", I(5)}});
  EXPECT_EQ(WriteRules::create_rule(rules), P::any());
  // An entry that is present but doesn't parse looks the same to the caller as one that is absent.
  EXPECT_EQ(WriteRules::delete_rule(rules), std::nullopt);
  EXPECT_EQ(WriteRules::rule_for(rules, "tags[*]")->allow, P::field("owner"));
  // Keys are compared as plain text; "tags[*]" is no pattern here and doesn't cover "tags".
  EXPECT_EQ(WriteRules::rule_for(rules, "tags"), std::nullopt);
  EXPECT_EQ(WriteRules::rule_for(rules, "title"), std::nullopt);
  EXPECT_EQ(WriteRules::create_rule(M()), std::nullopt);
}

}  // namespace
}  // namespace velk::document
