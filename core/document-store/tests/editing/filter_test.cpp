/*
 * Pins down how an edit filter is matched against a document, together with the path and equality
 * helpers around it. match_filter takes predicates in order and stops at the first that fails; on
 * success it returns the array positions its searches settled on. Filter paths can enter arrays by
 * index or by searching their elements, whereas lookup_field walks maps alone. Two kinds of
 * equality are in play: filter_value_eq ignores map key order and exact_equal doesn't.
 */
#include "velk/document/editing/filter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cbor_builders.h"

namespace velk::document {
namespace {

using namespace testing;

TEST(MatchFilter, Table) {
  // The second element of "items" holds both "name" and "01", so a search by name and one by a
  // digit-like key both land on index 1.
  const Value doc = M({
      {"title", T("t")},
      {"a", I(5)},
      {"items", A({M({{"name", T("y")}}), M({{"name", T("x")}, {"01", I(1)}})})},
      {"tags", A({T("a"), T("b")})},
      {"m", M({{"b", I(2)}, {"a", I(1)}})},
      {"list", A({M({{"m", M({{"b", I(2)}, {"a", I(1)}})}})})},
  });
  using P = FilterPredicate;
  struct Case {
    const char* name;
    EditFilter filter;
    // Holds an entry per element search, in predicate order, even when two searches go over the
    // same array. A path with an explicit index, such as "items.0.name", adds none.
    std::vector<PositionalMatch> matches;
    std::optional<FilterError> error;
  };
  // The document has no "hash" field, yet an equality on it passes without being compared here.
  // IsNull is refused when its turn comes, so an earlier mismatch is reported first. Reordered map
  // keys match on a direct path but not in an element search.
  const Case cases[] = {
      {"hash only", {P::eq("hash", B({1}))}, {}, {}},
      {"direct eq", {P::eq("title", T("t"))}, {}, {}},
      {"missing field", {P::eq("nope", T("t"))}, {}, FilterError::mismatch("'nope' does not match: no field 'nope'")},
      {"non-container", {P::eq("a.b", I(1))}, {}, FilterError::mismatch("'a.b' does not match: 'b' traverses a non-container")},
      {"index out of range", {P::eq("items.3", I(1))}, {}, FilterError::mismatch("'items.3' does not match: index 3 out of range")},
      {"index hit", {P::eq("items.0.name", T("y"))}, {}, {}},
      {"element search", {P::eq("items.name", T("x"))}, {{"items", 1}}, {}},
      {"01 is a key", {P::eq("items.01", I(1))}, {{"items", 1}}, {}},
      {"no element", {P::eq("items.name", T("z"))}, {}, FilterError::mismatch("'items.name' does not match: no element of 'items' matches")},
      {"array compared whole", {P::eq("tags", T("a"))}, {}, FilterError::mismatch("'tags' does not match")},
      {"map any order direct", {P::eq("m", M({{"a", I(1)}, {"b", I(2)}}))}, {}, {}},
      {"map order matters in search", {P::eq("list.m", M({{"a", I(1)}, {"b", I(2)}}))}, {},
       FilterError::mismatch("'list.m' does not match: no element of 'list' matches")},
      {"is-null refused after a good eq", {P::eq("title", T("t")), P::is_null("a.b")}, {},
       FilterError::invalid("edit filters support only equality predicates, got IsNull(\"a.b\")")},
      {"failing eq before is-null", {P::eq("title", T("u")), P::is_null("a")}, {}, FilterError::mismatch("'title' does not match")},
      {"is-null on hash", {P::is_null("hash")}, {}, FilterError::invalid("edit filters support only equality predicates, got IsNull(\"hash\")")},
      {"two searches", {P::eq("items.name", T("x")), P::eq("tags", A({T("a"), T("b")})), P::eq("items.name", T("y"))},
       {{"items", 1}, {"items", 0}}, {}},
  };
  for (const auto& c : cases) {
    auto r = match_filter(doc, c.filter);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
      EXPECT_EQ(*r, c.matches) << c.name;
    }
  }
}

TEST(FilterValueEq, Table) {
  struct Case {
    Value a, b;
    bool eq;
  };
  const double nan = std::nan("");
  // Freedom of key order reaches maps nested in arrays but stops at a tag, whose content must
  // agree in order. NaN doesn't equal itself, and integer 1 differs from 1.0.
  const Case cases[] = {
      {I(1), F(1.0), false},
      {A({I(1), I(2)}), A({I(2), I(1)}), false},
      {M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}}), true},
      {A({M({{"a", I(1)}, {"b", I(2)}})}), A({M({{"b", I(2)}, {"a", I(1)}})}), true},
      {M({{"a", I(1)}}), M({{"a", I(1)}, {"b", I(2)}}), false},
      {F(0.0), F(-0.0), true},
      {F(nan), F(nan), false},
      {Value::tag(1, M({{"a", I(1)}, {"b", I(2)}})), Value::tag(1, M({{"b", I(2)}, {"a", I(1)}})), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter_value_eq(c.a, c.b), c.eq) << diagnostic(c.a) << " vs " << diagnostic(c.b);
  }
  // Exact equality is still not bitwise: the two zeros have different sign bits and compare equal.
  EXPECT_TRUE(exact_equal(F(0.0), F(-0.0)));
  EXPECT_FALSE(exact_equal(M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}})));
}

TEST(LookupField, WalksMapsOnly) {
  const Value doc = M({{"owner", M({{"uid", B({1})}})}, {"a", A({M({{"b", I(1)}})})}, {"e", M()}});
  ASSERT_NE(lookup_field(doc, "owner.uid"), nullptr);
  EXPECT_EQ(*lookup_field(doc, "owner.uid"), B({1}));
  EXPECT_EQ(*lookup_field(doc, "owner"), M({{"uid", B({1})}}));
  EXPECT_EQ(lookup_field(doc, "a.b"), nullptr);
  // Element 0 does have a "b", but an index segment isn't followed here, unlike in a filter path.
  EXPECT_EQ(lookup_field(doc, "a.0.b"), nullptr);
  EXPECT_EQ(lookup_field(doc, "e.x"), nullptr);
  EXPECT_EQ(lookup_field(doc, "missing"), nullptr);
  EXPECT_EQ(lookup_field(I(1), "x"), nullptr);
}

TEST(SplitPath, KeepsEmptySegmentsAndReadsIndexes) {
  // The result has one segment more than the path has dots, so an empty path yields one empty
  // segment and not an empty list.
  EXPECT_EQ(split_path(""), (std::vector<std::string_view>{""}));
  EXPECT_EQ(split_path(".a..b."), (std::vector<std::string_view>{"", "a", "", "b", ""}));
  EXPECT_EQ(array_index("0"), 0u);
  EXPECT_EQ(array_index("18446744073709551615"), UINT64_MAX);
  // The number one above UINT64_MAX is refused instead of wrapping to 0. "01" is refused as an
  // index, which is what lets the filter table treat it as a key.
  for (const char* bad : {"", "01", "-1", "+1", " 1", "18446744073709551616", "1a"}) {
    EXPECT_FALSE(array_index(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velk::document
