/*
 * Runs CBOR update maps through parse_update and then apply_update, so a table row exercises both
 * steps on one document. A row ends in one of three ways: a changed document, an operator error,
 * or an ok result that holds no document, which is how a deletion shows. Paths that lead nowhere
 * usable are mostly ignored, while a value of the wrong kind under $inc, $push or $addToSet is an
 * error. The last test checks the text such an error displays for a nested path.
 */
#include "velk/document/editing/apply.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"

namespace velk::document {
namespace {

using namespace testing;

// Operators take effect in a fixed order, whatever the order of the map's entries. With n = 1,
// {$set n 5, $inc n 1} ends at 5 because $inc makes it 2 before $set overwrites it; $set running
// first would give 6. $unset comes after $set, so a field named in both ends up absent.
TEST(ApplyUpdate, Table) {
  struct Case {
    const char* name;
    Value doc;
    Value update;
    std::optional<Value> want;  // none: error or deleted
    // The loop looks at this before `want`, so a row that sets it leaves `want` empty.
    std::optional<OperatorError> error = std::nullopt;
  };
  // Serves as input and, in rows where the update must change nothing, as the expected result too.
  const Value items = M({{"items", A({M({{"qty", I(1)}, {"k", T("a")}})})}});
  // A digit segment is an index in an existing array but a plain key below a map that $set has to
  // create: "x.5.q" on an empty document gives {x: {"5": {q: 1}}}. Setting an index equal to the
  // array's length doesn't append. A map given to $pull is a set of field conditions, so an empty
  // one removes even the integer 1, whereas $pullAll compares whole values and ignores map key
  // order. $inc refuses INT64_MAX + 1 instead of wrapping.
  const Case cases[] = {
      {"empty update", M({{"a", I(1)}}), M(), M({{"a", I(1)}})},
      {"set creates maps at the end", M({{"a", I(1)}}), M({{"$set", M({{"x.y.z", I(1)}})}}),
       M({{"a", I(1)}, {"x", M({{"y", M({{"z", I(1)}})}})}})},
      {"set replaces in place", M({{"a", I(1)}, {"b", I(2)}}), M({{"$set", M({{"a", I(3)}})}}),
       M({{"a", I(3)}, {"b", I(2)}})},
      {"set through scalar ignored", M({{"a", I(5)}}), M({{"$set", M({{"a.b", I(1)}})}}), M({{"a", I(5)}})},
      {"set in array element", items, M({{"$set", M({{"items.0.qty", I(3)}})}}),
       M({{"items", A({M({{"qty", I(3)}, {"k", T("a")}})})}})},
      {"set past array end ignored", items, M({{"$set", M({{"items.5.qty", I(3)}})}}), items},
      {"set existing element by index", M({{"tags", A({T("x"), T("y")})}}), M({{"$set", M({{"tags.1", T("z")}})}}),
       M({{"tags", A({T("x"), T("z")})}})},
      {"set element past end ignored", M({{"tags", A({T("x")})}}), M({{"$set", M({{"tags.1", T("z")}})}}),
       M({{"tags", A({T("x")})}})},
      {"digit key under new map", M(), M({{"$set", M({{"x.5.q", I(1)}})}}), M({{"x", M({{"5", M({{"q", I(1)}})}})}})},
      {"unset array element ignored", items, M({{"$unset", M({{"items.0", I(1)}})}}), items},
      {"unset inside element", items, M({{"$unset", M({{"items.0.qty", I(1)}})}}),
       M({{"items", A({M({{"k", T("a")}})})}})},
      {"unset missing", M({{"a", I(1)}}), M({{"$unset", M({{"b", I(1)}, {"a.c", I(1)}})}}), M({{"a", I(1)}})},
      {"inc absent", M(), M({{"$inc", M({{"n", I(5)}})}}), M({{"n", I(5)}})},
      {"inc existing", M({{"n", I(-2)}}), M({{"$inc", M({{"n", I(5)}})}}), M({{"n", I(3)}})},
      {"inc text", M({{"n", T("x")}}), M({{"$inc", M({{"n", I(1)}})}}), std::nullopt, OperatorError::inc_non_numeric("n")},
      {"inc float", M({{"n", F(1.5)}}), M({{"$inc", M({{"n", I(1)}})}}), std::nullopt, OperatorError::inc_non_numeric("n")},
      {"inc overflow refused", M({{"n", I(INT64_MAX)}}), M({{"$inc", M({{"n", I(1)}})}}), std::nullopt,
       OperatorError::invalid("$inc.n result doesn't fit in i64")},
      {"inc before set", M({{"n", I(1)}}), M({{"$set", M({{"n", I(5)}})}, {"$inc", M({{"n", I(1)}})}}), M({{"n", I(5)}})},
      {"unset after set", M(), M({{"$set", M({{"a", I(1)}})}, {"$unset", M({{"a", I(1)}})}}), M()},
      {"pull value", M({{"tags", A({T("a"), T("b"), T("a")})}}), M({{"$pull", M({{"tags", T("a")}})}}),
       M({{"tags", A({T("b")})}})},
      {"pull on missing or text", M({{"tags", T("a")}}), M({{"$pull", M({{"tags", T("a")}, {"none", T("a")}})}}),
       M({{"tags", T("a")}})},
      {"pull field match", M({{"items", A({M({{"kind", T("x")}}), M({{"kind", T("y")}}), T("x"), M({{"o", M({{"k", I(1)}})}})})}}),
       M({{"$pull", M({{"items", M({{"kind", T("x")}})}})}}),
       M({{"items", A({M({{"kind", T("y")}}), T("x"), M({{"o", M({{"k", I(1)}})}})})}})},
      {"pull dotted field match", M({{"items", A({M({{"o", M({{"k", I(1)}})}}), M({{"o", I(1)}})})}}),
       M({{"$pull", M({{"items", M({{"o.k", I(1)}})}})}}), M({{"items", A({M({{"o", I(1)}})})}})},
      {"pull empty map empties", M({{"items", A({I(1), M()})}}), M({{"$pull", M({{"items", M()}})}}), M({{"items", A()}})},
      {"pullAll", M({{"t", A({I(1), I(2), I(3), M({{"a", I(1)}, {"b", I(2)}})})}}),
       M({{"$pullAll", M({{"t", A({I(1), I(3), M({{"b", I(2)}, {"a", I(1)}})})}})}}), M({{"t", A({I(2)})}})},
      {"push nests arrays", M({{"tags", A({I(0)})}}), M({{"$push", M({{"tags", A({I(1), I(2)})}})}}),
       M({{"tags", A({I(0), A({I(1), I(2)})})}})},
      {"push creates", M(), M({{"$push", M({{"tags", I(1)}})}}), M({{"tags", A({I(1)})}})},
      {"push non-array", M({{"a", A()}, {"b", I(1)}}), M({{"$push", M({{"a", I(1)}, {"b", I(1)}})}}), std::nullopt,
       OperatorError::push_non_array("b")},
      {"addToSet each on missing", M(), M({{"$addToSet", M({{"tags", M({{"$each", A({T("a"), T("b"), T("a")})}})}})}}),
       M({{"tags", A({T("a"), T("b")})}})},
      {"addToSet each on existing", M({{"tags", A({T("b")})}}),
       M({{"$addToSet", M({{"tags", M({{"$each", A({T("a"), T("b"), T("a")})}})}})}}), M({{"tags", A({T("b"), T("a")})}})},
      {"addToSet non-array", M({{"tags", I(1)}}), M({{"$addToSet", M({{"tags", I(1)}})}}), std::nullopt,
       OperatorError::add_to_set_non_array("tags")},
      {"delete", M({{"a", I(1)}}), M({{"$delete", Bool(true)}, {"$set", M({{"a", I(2)}})}}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse_update(c.update);
    // Rows that expect an error must parse too, which shows that the error comes from applying the
    // update to this document.
    ASSERT_TRUE(u.ok()) << c.name;
    auto r = apply_update(c.doc, *u);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
      // A failed result has no document to compare, so the checks below don't apply.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    if (c.want) {
      // Two layers are unwrapped here: the result must be ok, and the optional inside it must hold
      // a document, before `**r` may be read.
      ASSERT_TRUE(r->has_value()) << c.name;
      EXPECT_EQ(**r, *c.want) << c.name << ": " << diagnostic(**r);
    } else {
      // $delete leaves the result ok but empty, even when the same update also carries a $set.
      EXPECT_FALSE(r->has_value()) << c.name;
    }
  }
}

TEST(ApplyUpdate, ErrorDisplaysNameTheFullPath) {
  auto u = parse_update(M({{"$push", M({{"a.b", I(1)}})}}));
  ASSERT_TRUE(u.ok());
  // The walk reaches a.b, finds text there and fails; the message must give the dotted path and
  // not just the last segment.
  auto r = apply_update(M({{"a", M({{"b", T("x")}})}}), *u);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "$push on non-array field 'a.b'");
}

}  // namespace
}  // namespace velk::document
