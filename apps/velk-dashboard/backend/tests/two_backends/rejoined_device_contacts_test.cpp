// A device removed from an identity that deletes the identity and joins it
// again, with real cores: it then lists the contacts the identity's other
// device lists, and nothing it made while removed, which that device refused
// (and would refuse again, as signed by a removed signer), reaches it again.
#include "device_join.h"

namespace velk::dashboard::testing {
namespace {

// Ann's first device A, her contact Bob on B, her laptop C, and Dave on D,
// whom the laptop befriends while removed from Ann.
class RejoinedDevice : public FourDevices {
 protected:
  // The contacts (sorted uids) `on`'s core lists for `uid`.
  std::vector<cbor::ByteString> contacts_of(Device& on, const cbor::ByteString& uid) {
    std::vector<cbor::ByteString> out;
    const Value listed = on.contacts(uid);
    for (std::size_t i = 0; listed.is_array() && i < listed.as_array().size(); ++i) {
      const Value* id = listed.as_array()[i].find("uid");
      if (id != nullptr && id->is_bytes()) out.push_back(id->as_bytes());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The id of the signer whose key `on`'s core holds for `uid`.
  cbor::ByteString own_signer(Device& on, const cbor::ByteString& uid) {
    const Value identity = core_identity(on, uid);
    const Value* signers = at(identity, "signers");
    for (std::size_t i = 0; signers != nullptr && signers->is_array() && i < signers->as_array().size(); ++i) {
      const Value& s = signers->as_array()[i];
      const Value* held = s.find("privkey");
      const Value* id = s.find("signerId");
      if (held != nullptr && *held == Value::boolean(true) && id != nullptr && id->is_bytes()) return id->as_bytes();
    }
    return {};
  }

  std::size_t core_signer_count(Device& on, const cbor::ByteString& uid) {
    const Value identity = core_identity(on, uid);
    const Value* signers = at(identity, "signers");
    return signers != nullptr && signers->is_array() ? signers->as_array().size() : 0;
  }
};

TEST_F(RejoinedDevice, ListsWhatTheIdentityListsAndOffersNothingItMadeWhileRemoved) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  const auto bob = b_->create_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*b_, bob));
  const auto dave = d_->create_identity("Dave");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*d_, dave));
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *b_, bob, "Bob"));
  ASSERT_NO_FATAL_FAILURE(befriend(*b_, bob, *a_, ann, "Ann"));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *c_));
  ASSERT_TRUE(eventually([&] { return lists_contact(*c_, ann, bob); }, kSettle)) << logs();

  // A removes the laptop, as the identity editor does; the laptop is not
  // told: their links end first, so that the edit does not reach the laptop
  // before A's core refuses it.
  const auto laptop = own_signer(*c_, ann);
  ASSERT_FALSE(laptop.empty());
  (void)c_->backend.core("connection.disconnectAll");
  (void)a_->backend.core("connection.disconnectAll");
  const Value pulled = Value::map({{Value::text("signerId"), Value::bytes(laptop)}});
  Answer removed = a_->backend.call(
      "document.edit",
      Value::array({Value::bytes(ann), Value::map({{Value::text("hash"), Value::bytes(ann)}}),
                    Value::map({{Value::text("$pull"), Value::map({{Value::text("signers"), pulled},
                                                                   {Value::text("hosts"), pulled}})}})}));
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  ASSERT_TRUE(eventually([&] { return core_signer_count(*a_, ann) == 1; }, kSettle)) << logs();

  // The removed laptop befriends Dave, who has never met Ann's devices; its
  // contact document for Dave is signed after its removal.
  Answer sent = c_->backend.core("identity.contact.request.send",
                                 Value::array({Value::bytes(ann), d_->invitation(dave, "Dave")}));
  ASSERT_TRUE(sent.ok) << sent.code << " " << sent.msg;
  std::optional<cbor::ByteString> asked;
  ASSERT_TRUE(eventually([&] { return (asked = request_hash(*d_, ann)).has_value(); }, kSettle)) << logs();
  ASSERT_TRUE(d_->backend.call("request.accept", Value::array({Value::bytes(*asked)})).ok);
  ASSERT_TRUE(eventually([&] { return lists_contact(*c_, ann, dave); }, kSettle)) << logs();
  ASSERT_TRUE(eventually(
      [&] { return mentions(c_->backend.call("debug.ds.list", Value::array({Value::text("contact")})).data, dave); },
      kSettle))
      << logs();

  // The laptop deletes Ann, then joins her again from A.
  Answer deleted =
      c_->backend.call("velk", Value::array({Value::text("identity.remove"), Value::array({Value::bytes(ann)})}));
  ASSERT_TRUE(deleted.ok) << deleted.code << " " << deleted.msg;
  EXPECT_TRUE(core_identity(*c_, dave).is_null()) << "the contact Ann alone had goes with her";
  const std::size_t refused_before = count_of(a_->backend.log(), "invalid signature");
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *c_));

  // The laptop pulls A's documents: Bob comes back. A takes what the laptop
  // offers, in the order the laptop stored it, up to a document the laptop
  // writes now.
  ASSERT_TRUE(eventually([&] { return lists_contact(*c_, ann, bob); }, kSettle)) << logs();
  const std::string marker = "written after the join";
  const Value note = Value::map({{Value::text("uid"), Value::bytes(ann)},
                                 {Value::text("reason"), Value::text(marker)},
                                 {Value::text("share"), Value::map({{Value::text("self"), Value::boolean(true)}})},
                                 {Value::text("write"), Value::map({{Value::text("*"), Value::text("uid")}})}});
  Answer written = c_->backend.call("document.add", Value::array({Value::bytes(ann), Value::text("introduction"), note}));
  ASSERT_TRUE(written.ok) << written.code << " " << written.msg;
  const cbor::ByteString marked(marker.begin(), marker.end());
  ASSERT_TRUE(eventually(
      [&] { return mentions(a_->backend.call("debug.ds.list", Value::array({Value::text("introduction")})).data, marked); },
      kSettle))
      << logs();
  EXPECT_EQ(contacts_of(*c_, ann), contacts_of(*a_, ann)) << logs();
  EXPECT_EQ(contacts_of(*a_, ann), std::vector<cbor::ByteString>{bob});
  // Bob's devices know Ann by A only: the laptop says so.
  EXPECT_EQ(c_->backend.call("contact.learnt", Value::array({Value::bytes(ann)})).data,
            Value::array({Value::bytes(bob)}));
  EXPECT_EQ(count_of(a_->backend.log(), "invalid signature"), refused_before) << logs();
}

}  // namespace
}  // namespace velk::dashboard::testing
