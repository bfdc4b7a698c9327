// Ann has two contacts, Bob and Cid. Cid pulls from Ann's device and gets
// Ann's identity document, never Bob's, even when Cid asks for Bob's root.
#include "directory_two_cores_fixture.h"

namespace velk::dashboard::testing {
namespace {

// `from` on `asker` asks `owner` on `answerer` to be its contact; the owner accepts.
void befriend_by_request(Device& asker, const cbor::ByteString& from, Device& answerer, const cbor::ByteString& owner,
              const std::string& owner_name) {
  Answer sent = asker.backend.core("identity.contact.request.send",
                                   Value::array({Value::bytes(from), answerer.invitation(owner, owner_name)}));
  ASSERT_TRUE(sent.ok) << sent.code << " " << sent.msg;
  std::optional<cbor::ByteString> hash;
  ASSERT_TRUE(eventually([&] { return (hash = request_hash(answerer, from, "contact")).has_value(); }, kSettle))
      << answerer.backend.log() << asker.backend.log();
  Answer accepted = answerer.backend.call("request.accept", Value::array({Value::bytes(*hash)}));
  ASSERT_TRUE(accepted.ok) << accepted.code << " " << accepted.msg;
  ASSERT_TRUE(eventually([&] { return mentions(asker.contacts(from), owner); }, kSettle)) << asker.backend.log();
}

// The hash of the first stored document of `type` on `device`.
std::optional<cbor::ByteString> first_of_type(Device& device, const char* type) {
  Answer rows = device.backend.call(
      "debug.ds.list", Value::array({Value::text(type), Value::map({{Value::text("limit"), Value::integer(5)}})}));
  const Value* items = rows.ok ? at(rows.data, "items") : nullptr;
  if (items == nullptr || !items->is_array() || items->as_array().empty()) return std::nullopt;
  const Value* hash = items->as_array()[0].find("hash");
  return hash != nullptr && hash->is_bytes() ? std::optional(hash->as_bytes()) : std::nullopt;
}

TEST_F(TwoBackends, AContactPullsTheOwnersIdentityDocumentButNotAnotherContacts) {
  Device c(root_ / "c");
  ASSERT_NO_FATAL_FAILURE(c.start());
  const auto ann = a_->create_identity("Ann Owner");
  const auto bob = b_->create_identity("Bob Contact");
  const auto cid = c.create_identity("Cid Contact");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*b_, bob));
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(c, cid));
  ASSERT_NO_FATAL_FAILURE(befriend_by_request(*b_, bob, *a_, ann, "Ann Owner"));
  ASSERT_NO_FATAL_FAILURE(befriend_by_request(c, cid, *a_, ann, "Ann Owner"));
  // Ann's device holds Bob's document; Cid's holds Ann's.
  ASSERT_TRUE(eventually([&] { return !identity_document(*a_, bob).is_null(); }, kSettle)) << a_->backend.log();
  ASSERT_TRUE(eventually([&] { return !identity_document(c, ann).is_null(); }, kSettle)) << c.backend.log();

  // Cid's device asks for Bob's root too, from the peers it pulls from.
  std::optional<cbor::ByteString> roots;
  ASSERT_TRUE(eventually([&] { return (roots = first_of_type(c, "pullRoots")).has_value(); }, kSettle));
  const Value update =
      Value::map({{Value::text("$push"), Value::map({{Value::text("roots"), Value::bytes(bob)}})}});
  Answer asked = c.backend.call("document.edit", Value::array({Value::bytes(cid), Value::bytes(*roots), update}));
  ASSERT_TRUE(asked.ok) << asked.code << " " << asked.msg;

  // Ann changes her document; once Cid has that change it has pulled from
  // Ann's device with Bob's root among its roots.
  Answer renamed = a_->backend.call(
      "document.edit",
      Value::array({Value::bytes(ann), Value::bytes(ann),
                    Value::map({{Value::text("$set"), Value::map({{Value::text("name"), Value::text("Ann Renamed")}})}})}));
  ASSERT_TRUE(renamed.ok) << renamed.code << " " << renamed.msg;
  EXPECT_TRUE(eventually(
      [&] {
        const Value doc = identity_document(c, ann);
        const Value* name = doc.is_map() ? doc.find("name") : nullptr;
        return name != nullptr && *name == Value::text("Ann Renamed");
      },
      kSettle))
      << c.backend.log() << a_->backend.log();
  EXPECT_TRUE(identity_document(c, bob).is_null()) << cbor::diagnostic(identity_document(c, bob));
}

}  // namespace
}  // namespace velk::dashboard::testing
