/*
 * Drives the replacement of a positional $ in update paths by the index of a matched array
 * element. Table rows are parsed from CBOR, resolved against a list of path and index matches, and
 * compared as CBOR again, so a row also passes through parsing and writing. The last test calls
 * the single-path resolver directly, for an empty prefix that the table doesn't reach.
 */
#include "velk/document/editing/positional.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"

namespace velk::document {
namespace {

using namespace testing;

// The value must already be a valid update shape: the table is about errors from resolving, not
// from parsing.
Update parse(const Value& v) {
  auto r = parse_update(v);
  EXPECT_TRUE(r.ok());
  return *r;
}

TEST(ResolveUpdate, Table) {
  struct Case {
    const char* name;
    Value update;
    std::vector<PositionalMatch> matches;
    std::optional<Value> want;  // to_cbor of the concrete update; none: unchanged
    const char* error = nullptr;
  };
  // A $ counts only as a whole segment, so items.$x and items.x$ stay as they are. With matches
  // items 4 and items 1, items.$.qty becomes items.4.qty. With index 0, items.$.qty and
  // items.0.qty fall on one key and the later value, 2, stays. Failures in $set come before those
  // in $unset, whatever the input order.
  const Case cases[] = {
      {"no positional, no matches", M({{"$set", M({{"items.$x", I(1)}, {"items.x$", I(2)}})}}), {}, std::nullopt},
      {"set", M({{"$set", M({{"items.$.qty", I(1)}})}, {"$inc", M({{"n", I(1)}})}, {"$delete", Bool(true)}}),
       {{"items", 0}},
       M({{"$set", M({{"items.0.qty", I(1)}})}, {"$inc", M({{"n", I(1)}})}, {"$delete", Bool(true)}})},
      {"unset", M({{"$unset", M({{"tags.$", I(1)}, {"a", I(1)}})}}), {{"tags", 3}},
       M({{"$unset", M({{"tags.3", T("")}, {"a", T("")}})}})},
      {"first match wins", M({{"$push", M({{"items.$.qty", I(1)}})}}), {{"items", 4}, {"items", 1}},
       M({{"$push", M({{"items.4.qty", I(1)}})}})},
      {"later source entry wins", M({{"$set", M({{"items.$.qty", I(1)}, {"items.0.qty", I(2)}})}}), {{"items", 0}},
       M({{"$set", M({{"items.0.qty", I(2)}})}})},
      {"nested prefix", M({{"$addToSet", M({{"a.b.$", I(1)}})}}), {{"a.b", 0}}, M({{"$addToSet", M({{"a.b.0", I(1)}})}})},
      {"root", M({{"$set", M({{"$.qty", I(1)}})}}), {{"", 0}}, std::nullopt, "cannot resolve $ at root of path '$.qty'"},
      {"two positional", M({{"$pull", M({{"a.$.b.$", I(1)}})}}), {{"a", 0}}, std::nullopt,
       "at most one positional $ per path: 'a.$.b.$'"},
      {"no match", M({{"$pullAll", M({{"x.$", A()}})}}), {{"items", 0}}, std::nullopt,
       "cannot resolve $ in 'x.$': no filter predicate matched an element of 'x'"},
      {"set reported before unset", M({{"$unset", M({{"u.$", I(1)}})}, {"$set", M({{"s.$", I(1)}})}}), {}, std::nullopt,
       "cannot resolve $ in 's.$': no filter predicate matched an element of 's'"},
  };
  for (const auto& c : cases) {
    auto r = resolve_update(parse(c.update), c.matches);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), FilterError::invalid(c.error)) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    // An empty inner value means no path had a $ to replace; it is a success, not an error.
    if (!c.want) {
      EXPECT_FALSE(r->has_value()) << c.name;
    } else {
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ((*r)->to_cbor(), *c.want) << c.name;
    }
  }
}

// The text before .$ is empty, so the match with the empty path applies and index 2 gives .2. A
// path that starts with $ itself, such as $.qty, is refused as root instead.
TEST(ResolvePositionalPath, EmptyPrefixLooksForEmptyPath) {
  std::vector<PositionalMatch> m{{"", 2}};
  auto r = resolve_positional_path(".$", m);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, ".2");
}

}  // namespace
}  // namespace velk::document
