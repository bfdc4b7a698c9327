/*
 * Follows an update from its CBOR shape to a parsed object and back, with the exact error texts on
 * the way, and separately checks how two documents are compared to list the changed paths. Writing
 * puts the operators in a fixed order, and the round-trip test shows that reading the result gives
 * an equal update. changed_paths doesn't involve the parser: it takes two plain values and returns
 * paths with a kind of change.
 */
#include "velk/document/editing/update.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"

namespace velk::document {
namespace {

using namespace testing;

TEST(ParseUpdate, ShapesAndErrors) {
  struct Case {
    const char* name;
    Value input;
    const char* error;  // null: parses
  };
  // Entries are checked in input order, so the last row reports $inc although $set is wrong too.
  // The $inc limits are those of a signed 64-bit integer: INT64_MAX + 1 is 9223372036854775808,
  // added in the wider cbor::Integer so that the sum itself doesn't overflow.
  const Case cases[] = {
      {"array", A({I(1)}), "update must be a CBOR map"},
      {"bool key", MK({{Bool(true), M()}}), "update operator key must be text, got Bool(true)"},
      {"null key", MK({{Null(), M()}}), "update operator key must be text, got Null"},
      {"set not map", M({{"$set", A()}}), "$set must be a CBOR map"},
      {"pull key", M({{"$pull", MK({{I(1), I(2)}})}}), "$pull key must be text, got Integer(1)"},
      {"inc float", M({{"$inc", M({{"n", F(1.5)}})}}), "$inc.n must be an integer"},
      {"inc too big", M({{"$inc", M({{"n", Value::integer(static_cast<cbor::Integer>(INT64_MAX) + 1)}})}}),
       "$inc.n value 9223372036854775808 doesn't fit in i64"},
      {"inc too small", M({{"$inc", M({{"n", Value::integer(cbor::kIntegerMin)}})}}),
       "$inc.n value -18446744073709551616 doesn't fit in i64"},
      {"pullAll not array", M({{"$pullAll", M({{"t", T("x")}})}}), "$pullAll.t must be an array"},
      {"first failure wins", M({{"$inc", M({{"a", T("x")}})}, {"$set", I(1)}}), "$inc.a must be an integer"},
  };
  for (const auto& c : cases) {
    auto r = parse_update(c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), OperatorError::invalid(c.error)) << c.name;
    // display() puts a fixed prefix before the message, which the rows leave out.
    EXPECT_EQ(r.error().display(), std::string("invalid update shape: ") + c.error) << c.name;
  }
}

TEST(ParseUpdate, FillsEachOperator) {
  // $bogus and set without its $ are skipped without an error. INT64_MIN is the lowest value $inc
  // accepts, so this row sits on the limit that the error table crosses.
  auto r = parse_update(M({
      {"$set", M({{"b", I(1)}, {"a", I(2)}})},
      {"$bogus", M({{"x", I(1)}})},
      {"set", M({{"y", I(1)}})},
      {"$unset", M({{"u", Bool(false)}, {"u", I(0)}})},
      {"$inc", M({{"n", Value::integer(INT64_MIN)}})},
      {"$push", M({{"p", A({I(1)})}})},
      {"$pull", M({{"q", M({{"k", T("x")}})}})},
      {"$pullAll", M({{"r", A({I(1), I(2)})}})},
      {"$addToSet", M({{"e", M({{"$each", A({T("a"), T("b")})}})},
                       {"s", M({{"$each", T("a")}})},
                       {"z", I(7)}})},
      {"$delete", Bool(false)},
      {"$restore", Bool(true)},
  }));
  ASSERT_TRUE(r.ok()) << r.error().display();
  const Update& u = *r;
  EXPECT_EQ(u.set.size(), 2u);
  EXPECT_EQ(u.set.begin()->first, "a");
  // $unset keeps only the paths, in source order and with repeats; the operands false and 0 make
  // no difference.
  EXPECT_EQ(u.unset, (std::vector<std::string>{"u", "u"}));
  EXPECT_EQ(u.inc.at("n"), INT64_MIN);
  EXPECT_EQ(u.push.at("p"), A({I(1)}));
  EXPECT_EQ(u.pull.at("q"), M({{"k", T("x")}}));
  EXPECT_EQ(u.pull_all.at("r"), (std::vector<Value>{I(1), I(2)}));
  EXPECT_EQ(u.add_to_set.at("e"), AddToSetItems::each({T("a"), T("b")}));
  // $each is read as a list of items only when it holds an array. With the text a in it, the whole
  // map becomes the single item to add.
  EXPECT_EQ(u.add_to_set.at("s"), AddToSetItems::single(M({{"$each", T("a")}})));
  EXPECT_EQ(u.add_to_set.at("z"), AddToSetItems::single(I(7)));
  // The operand decides: $delete with false leaves the flag off, it isn't enough that the key is
  // there.
  EXPECT_FALSE(u.is_delete);
  EXPECT_TRUE(u.is_restore);
}

// @set is another spelling of $set, so both keys fill one map: a goes from 1 to 2 and b is added.
// The second operator merges into the first and doesn't replace it.
TEST(ParseUpdate, RepeatedOperatorKeysAccumulateLaterWins) {
  auto r = parse_update(M({{"$set", M({{"a", I(1)}})}, {"@set", M({{"a", I(2)}, {"b", I(3)}})}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->set.at("a"), I(2));
  EXPECT_EQ(r->set.at("b"), I(3));
}

TEST(ParseUpdate, NormalizesOperatorAndPathKeysButNotOperandData) {
  // Operand maps are user data: "a:b" and "x@example.org" must be kept.
  auto r = parse_update(M({{"@set", M({{"profile:name", T("n")},
                                       {"items.@.qty", I(1)},
                                       {"contacts", M({{"x@example.org", T("a:b")}, {"a:b", I(1)}})}})}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->set.count("profile.name"), 1u);
  EXPECT_EQ(r->set.count("items.$.qty"), 1u);
  EXPECT_EQ(r->set.at("contacts"), M({{"x@example.org", T("a:b")}, {"a:b", I(1)}}));
}

TEST(UpdateToCbor, OrderAndRoundTrip) {
  // The operators and the keys of $set are deliberately out of order, so the output below can
  // match only if the writer orders them itself.
  const Value input = M({
      {"$restore", Bool(true)},
      {"$addToSet", M({{"t", M({{"$each", A({I(1)})}})}, {"s", I(2)}})},
      {"$unset", M({{"b", I(1)}, {"a", I(2)}, {"b", I(3)}})},
      {"$set", M({{"b", I(1)}, {"a", I(2)}})},
      {"$inc", M({{"n", I(-3)}})},
      {"$pullAll", M({{"r", A({T("x")})}})},
      {"$delete", Bool(true)},
  });
  auto u = parse_update(input);
  ASSERT_TRUE(u.ok());
  const Value out = u->to_cbor();
  // Keys of $set and $addToSet come out sorted, while $unset keeps its source order b, a, b
  // because it is a list. Its operands turn into empty text. A $each with one element stays a
  // $each and isn't reduced to a bare item.
  EXPECT_EQ(out, M({
                     {"$set", M({{"a", I(2)}, {"b", I(1)}})},
                     {"$unset", M({{"b", T("")}, {"a", T("")}, {"b", T("")}})},
                     {"$inc", M({{"n", I(-3)}})},
                     {"$pullAll", M({{"r", A({T("x")})}})},
                     {"$addToSet", M({{"s", I(2)}, {"t", M({{"$each", A({I(1)})}})}})},
                     {"$delete", Bool(true)},
                     {"$restore", Bool(true)},
                 }));
  auto again = parse_update(out);
  ASSERT_TRUE(again.ok());
  // Equality holds although the $unset operands 1, 2 and 3 were lost, since an Update never stored
  // them.
  EXPECT_EQ(*again, *u);
  EXPECT_EQ(Update{}.to_cbor(), M());
}

TEST(ChangedPaths, Table) {
  using K = ChangeKind;
  struct Case {
    const char* name;
    Value old, next;
    std::vector<FieldChange> want;
  };
  // Removals carry the old index and come before additions, which carry the new one: [a,b] to
  // [b,c] gives tags[0] removed and tags[1] added. Equal values are counted, so [a,b,a] to [a,b]
  // removes the last copy. If the surviving elements change order, a Set of the whole array
  // follows. [a,b,a] to [b,a] isn't a reorder, because dropping the first a explains it. A
  // non-text key can't be part of a path, so its change is reported on the map that holds it.
  const Case cases[] = {
      {"equal", M({{"a", I(1)}}), M({{"a", I(1)}}), {}},
      {"map order only", M({{"a", I(1)}, {"b", I(2)}}), M({{"b", I(2)}, {"a", I(1)}}), {}},
      {"array remove then add", M({{"tags", A({T("a"), T("b")})}}), M({{"tags", A({T("b"), T("c")})}}),
       {{"tags[0]", K::ArrayRemove}, {"tags[1]", K::ArrayAdd}}},
      {"reorder is a set of the array", M({{"tags", A({T("a"), T("b")})}}), M({{"tags", A({T("b"), T("a")})}}),
       {{"tags", K::Set}}},
      {"duplicate added", M({{"tags", A({T("a")})}}), M({{"tags", A({T("a"), T("a")})}}),
       {{"tags[1]", K::ArrayAdd}}},
      {"duplicate removed", M({{"tags", A({T("a"), T("b"), T("a")})}}), M({{"tags", A({T("a"), T("b")})}}),
       {{"tags[2]", K::ArrayRemove}}},
      {"reorder beside an add", M({{"tags", A({T("a"), T("b")})}}), M({{"tags", A({T("b"), T("a"), T("c")})}}),
       {{"tags[2]", K::ArrayAdd}, {"tags", K::Set}}},
      {"reorder beside a remove", M({{"tags", A({T("a"), T("b"), T("c")})}}), M({{"tags", A({T("c"), T("a")})}}),
       {{"tags[1]", K::ArrayRemove}, {"tags", K::Set}}},
      {"insert at the front keeps order", M({{"tags", A({T("a"), T("b")})}}), M({{"tags", A({T("x"), T("a"), T("b")})}}),
       {{"tags[0]", K::ArrayAdd}}},
      {"dropping one of two equal values is no reorder", M({{"tags", A({T("a"), T("b"), T("a")})}}),
       M({{"tags", A({T("b"), T("a")})}}), {{"tags[2]", K::ArrayRemove}}},
      {"nested set", M({{"a", M({{"x", I(1)}})}}), M({{"a", M({{"x", I(2)}, {"y", I(3)}})}}),
       {{"a.x", K::Set}, {"a.y", K::Set}}},
      {"delete then set", M({{"a", M({{"x", I(1)}})}}), M({{"b", I(1)}}), {{"a", K::Delete}, {"b", K::Set}}},
      {"int vs float", M({{"n", I(1)}}), M({{"n", F(1.0)}}), {{"n", K::Set}}},
      {"kind change", M({{"n", A()}}), M({{"n", M()}}), {{"n", K::Set}}},
      {"non-text key changed at top", MK({{T("a"), I(1)}, {I(5), I(1)}}), MK({{T("a"), I(1)}, {I(5), I(2)}}),
       {{"", K::Set}}},
      {"non-text key added below", M({{"m", M()}}), M({{"m", MK({{I(1), T("x")}})}}), {{"m", K::Set}}},
      {"scalar documents", I(1), I(2), {{"", K::Set}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(changed_paths(c.old, c.next), c.want) << c.name;
  }
}

// The same names appear in validation messages, for example "No permission specified for change
// type ArrayRemove", so a renamed kind changes text that other tests compare.
TEST(ChangedPaths, KindNames) {
  EXPECT_EQ(change_kind_name(ChangeKind::Set), "Set");
  EXPECT_EQ(change_kind_name(ChangeKind::Delete), "Delete");
  EXPECT_EQ(change_kind_name(ChangeKind::ArrayAdd), "ArrayAdd");
  EXPECT_EQ(change_kind_name(ChangeKind::ArrayRemove), "ArrayRemove");
}

}  // namespace
}  // namespace velk::document
