// A device that joins an identity gets the identity's contacts, with real
// cores: the contact documents that reach it make its core know and befriend
// each contact, those made before the join and those made after it.
#include "device_join.h"

namespace velk::dashboard::testing {
namespace {

// Ann's first device A, her contacts Bob on B and Erin on D, and C, which
// joins Ann after Bob and before Erin.
class AnnJoinsWithContacts : public FourDevices {
 protected:
  // What each device holds of the contacts: its contact documents and the
  // contacts' identity documents.
  std::string holdings(const std::vector<cbor::ByteString>& contacts) {
    std::string out;
    const char* names[] = {"A", "B", "C", "D"};
    Device* devices[] = {a_.get(), b_.get(), c_.get(), d_.get()};
    for (int i = 0; i < 4; ++i) {
      out += std::string("\n==== ") + names[i] + " contact documents: " +
             cbor::diagnostic(devices[i]->backend.call("debug.ds.list", Value::array({Value::text("contact")})).data);
      for (const auto& uid : contacts) out += "\n  identity document: " + cbor::diagnostic(identity_document(*devices[i], uid));
    }
    return out;
  }
};

// Whether `on`'s core lists `contact` among the contacts of `mine`.
bool core_befriends(Device& on, const cbor::ByteString& mine, const cbor::ByteString& contact) {
  Answer listed = on.backend.core("identity.contact.list", Value::array({Value::bytes(mine)}));
  if (!listed.ok || !listed.data.is_array()) return false;
  for (const Value& c : listed.data.as_array()) {
    const Value* uid = c.find("uid");
    if (uid != nullptr && uid->is_bytes() && uid->as_bytes() == contact) return true;
  }
  return false;
}

// The contacts of `mine` that `on`'s core learnt from documents and that
// have not linked with it: those the page tells what to do about.
Value learnt(Device& on, const cbor::ByteString& mine) {
  Answer listed = on.backend.call("contact.learnt", Value::array({Value::bytes(mine)}));
  EXPECT_TRUE(listed.ok) << listed.code << " " << listed.msg;
  return listed.data;
}

// The name `on`'s core keeps for `uid`, or "" when it does not know it.
std::string core_name(Device& on, const cbor::ByteString& uid) { return text_at(core_identity(on, uid), "name"); }

TEST_F(AnnJoinsWithContacts, TheJoinedDeviceKnowsAndBefriendsTheContactsMadeBeforeAndAfterItJoined) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  const auto bob = b_->create_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*b_, bob));
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *b_, bob, "Bob"));
  ASSERT_NO_FATAL_FAILURE(befriend(*b_, bob, *a_, ann, "Ann"));
  (void)a_->backend.core("connection.connect", Value::array({Value::bytes(ann), Value::bytes(bob)}));

  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *c_));
  // Bob, whom Ann had before C joined.
  EXPECT_TRUE(eventually([&] { return core_befriends(*c_, ann, bob); }, kSettle)) << holdings({bob}) << logs();
  EXPECT_EQ(core_name(*c_, bob), "Bob") << logs();
  // A contact of Ann's is not one of C's own identities.
  const Value entry = core_identity(*c_, bob);
  const Value* own = at(entry, "privkey");
  EXPECT_TRUE(own == nullptr || *own == Value::boolean(false)) << cbor::diagnostic(entry);

  // Erin, whom Ann adds on A after C joined.
  const auto erin = d_->create_identity("Erin");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*d_, erin));
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *d_, erin, "Erin"));
  ASSERT_NO_FATAL_FAILURE(befriend(*d_, erin, *a_, ann, "Ann"));
  EXPECT_TRUE(eventually([&] { return core_befriends(*c_, ann, erin); }, kSettle)) << holdings({bob, erin}) << logs();
  EXPECT_EQ(core_name(*c_, erin), "Erin") << logs();
  EXPECT_TRUE(core_befriends(*c_, ann, bob)) << logs();

  // Bob's and Erin's cores know Ann by A's key only, and refuse C: C says so
  // for both; A, which exchanged with them, for neither.
  EXPECT_EQ(learnt(*c_, ann), Value::array({Value::bytes(std::min(bob, erin)), Value::bytes(std::max(bob, erin))}))
      << cbor::diagnostic(learnt(*c_, ann));
  EXPECT_EQ(learnt(*a_, ann), Value::array());
}

}  // namespace
}  // namespace velk::dashboard::testing
