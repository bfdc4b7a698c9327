/*
 * Checks how a permission expression is turned into the uids that may write, and how a writer is
 * then judged. resolve_permission yields anyone, nobody, a list of uids or an error text, reading
 * fields and member lists from the document or its parent. permission_allows builds on that and
 * looks for the context's writer in the outcome. A resolver in the context can answer an
 * expression in place of the built-in rules. condition_matches is separate: it compares the
 * entries of a condition map with the document or the parent.
 */
#include "velk/document/editing/permission_eval.h"

#include <gtest/gtest.h>

#include "cbor_builders.h"
#include "velk/document/editing/permission.h"

namespace velk::document {
namespace {

using namespace testing;
using P = PermissionExpr;
using R = ResolvedUids;

// The documents below repeat these bytes as literals, such as B({0xa1}) for Alice, so changing a
// value here means changing them too.
const UidBytes kAliceUid{0xa1}, kBobUid{0xb0}, kCarolUid{0xc0};

// The key of the uid entry is a parameter so that rows can try several spellings of it.
Value member(const char* role, Value uid_entry_key, Value uid) {
  return MK({{T("role"), T(role)}, {std::move(uid_entry_key), std::move(uid)}});
}

TEST(ResolvePermission, AgainstDocumentParentAndMembers) {
  // The member entries are irregular on purpose. Role "editor" gives Alice and Bob: the integer 7
  // is passed over, Bob's entry counts although its first "role" isn't text, and his uid comes
  // from "userId" because "uid" holds text. The editor whose uid sits under "name" is left out.
  // For "publish" only Alice remains, as the permission must be true inside a map; false or a list
  // of names doesn't grant it.
  const Value doc = M({
      {"owner", B({0xa1})},
      {"editors", A({B({0xa1}), B({0xb0})})},
      {"nobody", A()},
      {"mixed", A({B({1}), T("x")})},
      {"name", T("x")},
      {"nested", M({{"uid", B({0xc0})}})},
      {"list", A({M({{"uid", B({1})}})})},
      {"members", A({
                      I(7),
                      member("editor", T("uid"), B({0xa1})),
                      MK({{T("role"), I(1)}, {T("role"), T("editor")}, {T("uid"), T("text")}, {T("userId"), B({0xb0})}}),
                      member("viewer", T("id"), B({0xc0})),
                      member("editor", T("name"), B({9})),
                      M({{"permissions", M({{"publish", Bool(true)}})}, {"uid", B({0xa1})}}),
                      M({{"permissions", M({{"publish", Bool(false)}})}, {"uid", B({0xb0})}}),
                      M({{"permissions", A({T("publish")})}, {"uid", B({0xc0})}}),
                  })},
  });
  // Also serves as the main document in the "no members" row, since it has neither members nor
  // signers.
  const Value parent = M({{"owner", B({0xb0})}, {"locked", Bool(true)}});
  // "signers" would list an editor here, but a "members" entry that is present and not an array is
  // an error and doesn't fall back to it.
  const Value bad_members = M({{"members", T("x")}, {"signers", A({member("editor", T("uid"), B({1}))})}});
  const Value signers = M({{"signers", A({member("editor", T("uid"), B({2}))})}});

  struct Case {
    const char* name;
    // A reference, so rows share the documents declared above; those must outlive the table.
    const Value& doc;
    const Value* parent;
    P expr;
    std::optional<R> want;
    // Null means the row must succeed, and `want` is then read without a further check, so it has
    // to be set.
    const char* error = nullptr;
  };
  // A missing field is an error by itself but is dropped inside an or-expression. any_of(gone,
  // owner, none, Carol) therefore gives Alice and Carol, and if every member fails the outcome is
  // an empty list, not an error. One member that resolves to anyone makes the whole expression
  // anyone. An explicit uid list keeps its duplicates.
  const Case cases[] = {
      {"any", doc, nullptr, P::any(), R::anyone()},
      {"none", doc, nullptr, P::none(), R::nobody()},
      {"uid", doc, nullptr, P::uid(kBobUid), R::listed({kBobUid})},
      {"uids", doc, nullptr, P::uid_list({kBobUid, kBobUid}), R::listed({kBobUid, kBobUid})},
      {"field bytes", doc, nullptr, P::field("owner"), R::listed({kAliceUid})},
      {"field array", doc, nullptr, P::field("editors"), R::listed({kAliceUid, kBobUid})},
      {"field empty array", doc, nullptr, P::field("nobody"), R::listed({})},
      {"field dotted", doc, nullptr, P::field("nested.uid"), R::listed({kCarolUid})},
      {"field through array", doc, nullptr, P::field("list.0.uid"), std::nullopt, "Field list.0.uid is not a Buffer or Buffer[]"},
      {"field text", doc, nullptr, P::field("name"), std::nullopt, "Field name is not a Buffer or Buffer[]"},
      {"field mixed array", doc, nullptr, P::field("mixed"), std::nullopt, "Field mixed is not a Buffer or Buffer[]"},
      {"field missing", doc, nullptr, P::field("gone"), std::nullopt, "Field gone is not a Buffer or Buffer[]"},
      {"parent field", doc, &parent, P::parent_field("owner"), R::listed({kBobUid})},
      {"parent field no parent", doc, nullptr, P::parent_field("owner"), std::nullopt,
       "Parent reference ^owner but no parent provided"},
      {"parent field bad", doc, &parent, P::parent_field("locked"), std::nullopt, "Field ^locked is not a Buffer or Buffer[]"},
      {"role", doc, nullptr, P::role("editor"), R::listed({kAliceUid, kBobUid})},
      {"role none match", doc, nullptr, P::role("admin"), R::listed({})},
      {"require", doc, nullptr, P::require("publish"), R::listed({kAliceUid})},
      {"signers used when members absent", signers, nullptr, P::role("editor"), R::listed({{2}})},
      {"members not array", bad_members, nullptr, P::role("editor"), std::nullopt, "No members/signers array for role check"},
      {"no members", parent, nullptr, P::require("x"), std::nullopt, "No members/signers array for permission check"},
      {"or union, failures dropped", doc, nullptr, P::any_of({P::field("gone"), P::field("owner"), P::none(), P::uid(kCarolUid)}),
       R::listed({kAliceUid, kCarolUid})},
      {"or any wins", doc, nullptr, P::any_of({P::field("gone"), P::uid(kBobUid), P::any()}), R::anyone()},
      {"or all fail", doc, nullptr, P::any_of({P::field("gone"), P::parent_field("x")}), R::listed({})},
      {"empty or", doc, nullptr, P::any_of({}), R::listed({})},
  };
  for (const auto& c : cases) {
    WriteContext ctx{c.doc, nullptr, c.parent, kAliceUid};
    auto r = resolve_permission(c.expr, ctx);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.name;
    }
  }
}

TEST(ResolveBuiltinPermission, RefusesOr) {
  const Value doc = M({{"owner", B({0xa1})}});
  // The refusal concerns the kind of expression, not its content: this one holds just `any`, which
  // would resolve without trouble.
  auto r = resolve_builtin_permission(P::any_of({P::any()}), WriteContext{doc, nullptr, nullptr, kAliceUid});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "OR is handled by resolve_permission, not builtin");
}

TEST(PermissionAllows, WriterMembershipAndResolver) {
  const Value doc = M({{"owner", B({0xa1})}});
  const UidBytes empty;
  // `any` lets a writer in even when its uid is empty.
  EXPECT_TRUE(*permission_allows(P::any(), WriteContext{doc, nullptr, nullptr, empty}));
  EXPECT_FALSE(*permission_allows(P::none(), WriteContext{doc, nullptr, nullptr, kAliceUid}));
  EXPECT_TRUE(*permission_allows(P::field("owner"), WriteContext{doc, nullptr, nullptr, kAliceUid}));
  // Uids are compared over their full length, so one that merely starts with the owner's byte
  // doesn't match.
  EXPECT_FALSE(*permission_allows(P::field("owner"), WriteContext{doc, nullptr, nullptr, UidBytes{0xa1, 0}}));
  EXPECT_FALSE(*permission_allows(P::any_of({}), WriteContext{doc, nullptr, nullptr, kAliceUid}));
  // A failed resolution stays an error and isn't folded into false, so a caller can tell it from a
  // refusal.
  auto failed = permission_allows(P::field("gone"), WriteContext{doc, nullptr, nullptr, kAliceUid});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Field gone is not a Buffer or Buffer[]");

  // A resolver answers Role itself and declines everything else.
  struct RoleResolver : PermissionResolver {
    // An empty optional means "not mine" and hands the expression back to the built-in rules; a
    // Result, whether ok or failed, is an answer.
    std::optional<Result<R, std::string>> resolve(const P& e, const WriteContext&) override {
      if (e.kind == P::Kind::Role) return Result<R, std::string>(R::listed({kBobUid}));
      return std::nullopt;
    }
  } resolver;
  WriteContext ctx{doc, nullptr, nullptr, kBobUid, false, false, &resolver};
  // The document has no member list, so Bob can get in only through the resolver, which shows that
  // it is also asked about the members of an or-expression.
  EXPECT_TRUE(*permission_allows(P::any_of({P::field("gone"), P::role("x")}), ctx));
  // The resolver declines a field, so the built-in rule reads the owner, finds Alice, and Bob is
  // refused.
  EXPECT_FALSE(*permission_allows(P::field("owner"), ctx));
}

TEST(ConditionMatches, Table) {
  const Value doc = M({{"status", T("done")}, {"m", M({{"a", I(1)}, {"b", I(2)}})}, {"n", I(1)}});
  const Value parent = M({{"locked", Bool(true)}});
  struct Case {
    const char* name;
    Value cond;
    const Value* parent;
    bool want;
  };
  // Entries are joined by "and", so an empty map holds. A missing field doesn't equal null, and a
  // "^" key without a parent makes the condition false instead of raising an error. Map values
  // must agree in key order, which is stricter than filter_value_eq.
  const Case cases[] = {
      {"empty map holds", M(), nullptr, true},
      {"not a map", I(3), nullptr, false},
      {"equal", M({{"status", T("done")}}), nullptr, true},
      {"differs", M({{"status", T("open")}}), nullptr, false},
      {"int vs float", M({{"n", F(1.0)}}), nullptr, false},
      {"map same order", M({{"m", M({{"a", I(1)}, {"b", I(2)}})}}), nullptr, true},
      {"map other order", M({{"m", M({{"b", I(2)}, {"a", I(1)}})}}), nullptr, false},
      {"dotted", M({{"m.b", I(2)}}), nullptr, true},
      {"parent key", M({{"^locked", Bool(true)}}), &parent, true},
      {"parent key without parent", M({{"^locked", Bool(true)}}), nullptr, false},
      {"non-text key", MK({{I(1), I(1)}}), nullptr, false},
      {"all must pass", M({{"status", T("done")}, {"missing", Null()}}), nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(condition_matches(c.cond, doc, c.parent), c.want) << c.name;
}

TEST(HexText, LowerCaseTwoDigits) {
  // Bytes below 0x10 keep their leading zero, so the text is twice as long as the uid.
  EXPECT_EQ(hex_text(UidBytes{0x00, 0x0f, 0xab}), "000fab");
  EXPECT_EQ(hex_text(UidBytes(32, 0xff)).size(), 64u);
}

}  // namespace
}  // namespace velk::document
