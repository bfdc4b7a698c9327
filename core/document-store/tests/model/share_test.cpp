/*
 * Pins down who may see a document and which access keys stand for that right. The share
 * predicates read a document's share map directly. The key tests follow a longer path: a member
 * array becomes a list of lower-case hex ids with optional roles, a role picks its place in an
 * ordered role list, and that place yields strings such as "T_<hash>:member". The store tests run
 * the same path from a registered schema, or from a resolver that takes its place. Child type
 * rules and the peer log record are checked on their own at the end.
 */
#include "velk/document/share.h"

#include <gtest/gtest.h>

#include "model_fixtures.h"
#include "velk/document/store.h"

namespace velk::document {
namespace {

using namespace testing;

const Bytes kPeer = repeat(0xaa, 32);
const Bytes kOwner = repeat(0xbb, 32);
const std::string kPeerHex = hex_encode(kPeer);

// Holds two expectations because the predicates differ on authorship: a document whose uid is the
// peer passes share_allows_peer, yet is_shared_with stays false until the share map itself grants
// access.
struct ShareCase {
  const char* name;
  Document doc;
  bool allows_peer;  // share_allows_peer(kPeer, kOwner, doc)
  bool shared_with;  // doc.is_shared_with(kPeer, kPeerHex)
};

TEST(SharePredicates, PeerAndUserVisibility) {
  // Malformed settings must deny rather than grant: the integer 1 is not a true "public", and an
  // array of users is not a users map. "self" needs a uid equal to the peer, so a missing uid
  // denies too. In the last case the key "share" occurs twice. The first entry, a text, decides,
  // and the public map behind it is ignored.
  const std::vector<ShareCase> cases = {
      {"no share settings", D({}), false, false},
      {"share not a map", D({{"share", T("public")}}), false, false},
      {"public true", D({{"share", M({{"public", Bool(true)}})}}), true, true},
      // {"public": false} marks a document as not public.
      {"public false", D({{"share", M({{"public", Bool(false)}})}}), false, false},
      {"public not a boolean", D({{"share", M({{"public", I(1)}})}}), false, false},
      {"listed user", D({{"share", M({{"users", M({{kPeerHex, Bool(true)}})}})}}), true, true},
      {"other user", D({{"share", M({{"users", M({{hex_encode(kOwner), Bool(true)}})}})}}), false, false},
      {"users as array", D({{"share", M({{"users", A({T(kPeerHex)})}})}}), false, false},
      {"author is the peer", D({{"uid", B(kPeer)}}), true, false},
      {"self with matching uid", D({{"uid", B(kPeer)}, {"share", M({{"self", Bool(true)}})}}), true, true},
      {"self without uid", D({{"share", M({{"self", Bool(true)}})}}), false, false},
      {"self with other uid", D({{"uid", B(kOwner)}, {"share", M({{"self", Bool(true)}})}}), false, false},
      {"empty share map", D({{"share", M({})}}), false, false},
      {"first share entry counts", D({{"share", T("x")}, {"share", M({{"public", Bool(true)}})}}), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_allows_peer(kPeer, kOwner, c.doc), c.allows_peer) << c.name;
    EXPECT_EQ(c.doc.is_shared_with(kPeer, kPeerHex), c.shared_with) << c.name;
  }
  // A peer of the single byte '*' is let in even though the document has no share settings at all.
  Bytes star = {'*'};
  EXPECT_TRUE(share_allows_peer(star, kOwner, D({})));
  EXPECT_TRUE(share_allows_peer(kOwner, kOwner, D({})));
  EXPECT_FALSE(share_allows_peer(Bytes{0xbb}, Bytes{0xbb}, D({})));  // the owner rule needs 32 bytes
}

TEST(SharePredicates, TokensAndParentReference) {
  Document doc = D({{"share", M({{"tokens", A({I(1), T("t1"), T("t2")})}, {"ref", T("parent")}})}});
  struct Case {
    std::vector<std::string> tokens;
    bool match;
  };
  // Matching needs one common text token, so {"x", "t1"} passes through "t1". The integer 1 in the
  // document does not match the text "1".
  for (const auto& c : std::vector<Case>{{{}, false}, {{"t2"}, true}, {{"x", "t1"}, true}, {{"1"}, false}}) {
    EXPECT_EQ(share_token_matches(c.tokens, doc), c.match);
  }
  EXPECT_FALSE(share_token_matches({"t"}, D({{"share", M({{"tokens", T("t")}})}})));
  EXPECT_TRUE(doc.share_inherits_parent());
  // Inheritance needs the exact text "parent" under "ref" inside the share map; another text, or a
  // "ref" at the top level, does not count.
  EXPECT_FALSE(D({{"share", M({{"ref", T("target")}})}}).share_inherits_parent());
  EXPECT_FALSE(D({{"ref", T("parent")}}).share_inherits_parent());
}

TEST(AccessKeys, RoleAndMemberKeys) {
  const Hash id = H(0x01);
  const std::string h = id.hex();
  const std::vector<std::string> roles = {"owner", "admin", "member"};
  struct Case {
    std::optional<std::string> role;
    std::vector<std::string> roles;
    std::vector<std::string> keys;
  };
  // Roles run from strongest to weakest, and a holder gets the key of its own role and of those
  // after it: "admin" at index 1 yields admin and member. An unlisted role such as "guest" falls
  // back to the last one. With no role, or an empty list, the result is the bare key without a
  // suffix.
  for (const auto& c : std::vector<Case>{
           {"member", roles, {"T_" + h + ":member"}},
           {"owner", roles, {"T_" + h + ":owner", "T_" + h + ":admin", "T_" + h + ":member"}},
           {"admin", roles, {"T_" + h + ":admin", "T_" + h + ":member"}},
           {"guest", roles, {"T_" + h + ":member"}},
           {std::nullopt, roles, {"T_" + h}},
           {"owner", {}, {"T_" + h}},
       }) {
    EXPECT_EQ(role_access_keys(c.role, "T", id, c.roles), c.keys) << c.role.value_or("none");
  }
  EXPECT_EQ(member_access_keys(true, "T", id, roles),
            (std::vector<std::string>{"T_" + h + ":owner", "T_" + h + ":admin", "T_" + h + ":member"}));
  EXPECT_EQ(member_access_keys(true, "T", id, {}), (std::vector<std::string>{"T_" + h}));
  EXPECT_TRUE(member_access_keys(false, "T", id, roles).empty());

  EXPECT_FALSE(keys_intersect({}, {"a"}));
  EXPECT_FALSE(keys_intersect({"a"}, {}));
  EXPECT_FALSE(keys_intersect({"a"}, {"b"}));
  EXPECT_TRUE(keys_intersect({"a", "b"}, {"c", "b"}));
}

TEST(AccessKeys, MembersFromArray) {
  const std::string lower = std::string(64, 'a');
  const std::string upper = std::string(64, 'A');
  MembersField field{"members", "uid", {"owner", "admin", "member"}, "role"};
  struct Case {
    const char* name;
    cbor::Value members;
    std::optional<std::vector<Member>> want;
  };
  // Ids come out as 64 lower-case hex digits, whether given as bytes or text. Upper-case text is
  // refused, not folded. Unusable elements are skipped, so "mixed" keeps one of three, and when
  // none is left the result is nullopt instead of an empty list. A role that is not text is
  // dropped while its member stays.
  const std::vector<Case> cases = {
      {"bytes", A({B(repeat(0xaa, 32))}), std::vector<Member>{{lower, std::nullopt}}},
      {"lower hex text", A({T(lower)}), std::vector<Member>{{lower, std::nullopt}}},
      {"upper hex text", A({T(upper)}), std::nullopt},
      {"short text", A({T("abc")}), std::nullopt},
      {"map with role", A({M({{"uid", B(repeat(0xaa, 32))}, {"role", T("admin")}})}),
       std::vector<Member>{{lower, "admin"}}},
      {"map with non-text role", A({M({{"uid", T(lower)}, {"role", I(1)}})}),
       std::vector<Member>{{lower, std::nullopt}}},
      {"map with integer id", A({M({{"uid", I(5)}})}), std::nullopt},
      {"mixed", A({I(1), M({}), T(lower)}), std::vector<Member>{{lower, std::nullopt}}},
      {"not an array", M({}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(members_from_array(D({{"members", c.members}}), field), c.want) << c.name;
  }
  MembersField no_role_key{"members", "uid", {}, std::nullopt};
  EXPECT_EQ(members_from_array(D({{"members", A({M({{"uid", T(lower)}, {"role", T("admin")}})})}}), no_role_key),
            (std::vector<Member>{{lower, std::nullopt}}));
}

TEST(AccessKeys, StoreDerivesKeysFromTheTypesMemberList) {
  DocumentStore store(nullptr);
  TypeSchema schema;
  schema.name = "team";
  FieldSpec members = FieldSpec::of(FieldKind::Array);
  // No role list is given here, so the keys below follow the default order owner, admin, member.
  members.members = MemberSettings{"uid", "role", std::nullopt};
  schema.fields.emplace("people", members);
  ASSERT_TRUE(store.register_schema(schema, {}).ok());

  const std::string admin = std::string(64, 'a');
  const Hash id = H(0x02);
  const std::string h = id.hex();
  Document doc = D({{"_type", T("team")}, {"people", A({M({{"uid", T(admin)}, {"role", T("admin")}})})}});

  // These are the keys of the document, not of one member: all three roles appear although its
  // single member is an admin.
  EXPECT_EQ(store.access_keys_for(doc, id, std::nullopt),
            (std::vector<std::string>{"team_" + h + ":owner", "team_" + h + ":admin", "team_" + h + ":member"}));
  // Without a _type the registry is searched for a type whose member field is present.
  Document untyped = D({{"people", A({T(admin)})}});
  EXPECT_EQ(store.access_keys_for(untyped, id, std::nullopt).size(), 3u);
  EXPECT_TRUE(store.access_keys_for(D({{"other", A({})}}), id, std::nullopt).empty());
  EXPECT_TRUE(store.access_keys_for(D({{"_type", T("team")}, {"people", A({})}}), id, std::nullopt).empty());

  auto field = store.type_info("team")->members.value();
  // The per-user call appends to the caller's vector, so the earlier entry must survive. The admin
  // role adds two keys, and a user who is not a member adds none.
  std::vector<std::string> out = {"kept"};
  store.access_keys(admin, doc, id, "team", field, out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "team_" + h + ":admin", "team_" + h + ":member"}));
  out.clear();
  store.access_keys(std::string(64, 'b'), doc, id, "team", field, out);
  EXPECT_TRUE(out.empty());
}

// Ignores the document and echoes the type in its key, so a result can be traced back to this
// resolver.
class FixedMembers : public MemberResolver {
 public:
  std::optional<std::vector<Member>> members(const Document&) override {
    return std::vector<Member>{{"u1", "owner"}};
  }
  std::vector<std::string> document_keys(const Document&, const Hash&, const std::optional<std::string>& type,
                                         const std::vector<std::string>&) override {
    return {"custom:" + type.value_or("none")};
  }
};

TEST(AccessKeys, MemberResolverIsAskedFirst) {
  DocumentStore store(nullptr);
  store.member_resolver = std::make_shared<FixedMembers>();
  EXPECT_EQ(store.access_keys_for(D({}), H(1), std::string("x")), (std::vector<std::string>{"custom:x"}));
  std::vector<std::string> out;
  // The document is empty, so membership can come only from the resolver. Its "u1" is an owner,
  // the first of two roles, which gives two keys.
  store.access_keys("u1", D({}), H(1), "k", MembersField{"m", "id", {"owner", "member"}, std::nullopt}, out);
  EXPECT_EQ(out.size(), 2u);
}

TEST(ChildTypeRules, OnlyMapsCount) {
  cbor::Value rules = M({{"$child", M({{"task", T("any")}, {"note", M({{"$create", T("any")}})}})}});
  EXPECT_FALSE(child_type_rules(rules, "task"));
  EXPECT_FALSE(child_type_rules(rules, "absent"));
  EXPECT_EQ(child_type_rules(rules, "note"), M({{"$create", T("any")}}));
  EXPECT_FALSE(child_type_rules(M({{"$child", T("x")}}), "note"));
}

TEST(PeerLogEntryRecord, CopiesTheHandedOnFields) {
  // The source fields get distinct values so that a mix-up would show; prev and root have no
  // counterpart in the expected record.
  LogEntry e;
  e.hash = H(1);
  e.prev = H(2);
  e.root = H(3);
  e.time = 10;
  e.received_at = 20;
  e.cbor = {1, 2};
  PeerLogEntry p = PeerLogEntry::from_log_entry(e);
  EXPECT_EQ(p, (PeerLogEntry{H(1), {1, 2}, 10, 20, std::nullopt}));
}

}  // namespace
}  // namespace velk::document
