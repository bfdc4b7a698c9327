// A backend whose link to its core drops and comes back. A's backend links
// to a core in a process of its own, which the test kills and starts again
// on the same folder; the app link logs in again by itself, and the
// backend's two listeners on the core's signals must follow it: contacts
// keep being refreshed on "identity", verification requests keep being
// answered.
#include "outside_core_fixture.h"
#include "velk/document/hash.h"

namespace velk::dashboard::testing {
namespace {

class CoreLinkDrop : public TwoBackendsOneOutsideCore {
 protected:
  // `from` on A asks `owner` on B to be its contact, and B's owner accepts
  // through B's core; the acceptance reaches A's core from B's.
  void befriend_through_request(const cbor::ByteString& from, const cbor::ByteString& owner) {
    ASSERT_NO_FATAL_FAILURE(request_contact(from, owner));
    ASSERT_TRUE(eventually([&] { return b_has_request(owner, from); })) << logs();
    Answer accepted =
        b_->backend.core("identity.contact.request.accept", Value::array({Value::bytes(owner), Value::bytes(from)}));
    ASSERT_TRUE(accepted.ok) << accepted.code << " " << accepted.msg;
  }

  bool b_has_request(const cbor::ByteString& to, const cbor::ByteString& from) {
    Answer listed = b_->backend.core("identity.contact.request.list");
    if (!listed.ok || !listed.data.is_array()) return false;
    return std::any_of(listed.data.as_array().begin(), listed.data.as_array().end(), [&](const Value& r) {
      const Value* luid = r.is_map() ? r.find("luid") : nullptr;
      const Value* ruid = r.is_map() ? r.find("ruid") : nullptr;
      return luid != nullptr && luid->is_bytes() && luid->as_bytes() == to && ruid != nullptr && ruid->is_bytes() &&
             ruid->as_bytes() == from;
    });
  }

  // Whether A's documents hold a contact document of `mine` for `theirs`:
  // only the contact refresh writes them.
  bool a_has_contact_document(const cbor::ByteString& mine, const cbor::ByteString& theirs) {
    Answer listed = a_->backend.call("debug.ds.list", Value::array({Value::text("contact")}));
    const Value* items = listed.ok ? at(listed.data, "items") : nullptr;
    if (items == nullptr || !items->is_array()) return false;
    return std::any_of(items->as_array().begin(), items->as_array().end(), [&](const Value& item) {
      const Value* doc = item.is_map() ? item.find("doc") : nullptr;
      const Value* uid = doc != nullptr && doc->is_map() ? doc->find("uid") : nullptr;
      const Value* contact = doc != nullptr && doc->is_map() ? doc->find("contactUid") : nullptr;
      return uid != nullptr && contact != nullptr && mentions(*uid, mine) && mentions(*contact, theirs);
    });
  }

  // Lists, then removes, a signer of `uid` with the key `key` (its id is the
  // key's SHA-256); the core, which holds it at most until the push after
  // its removal, then leaves checks of its signatures to the backend.
  void add_and_remove_signer(const cbor::ByteString& uid, const cbor::ByteString& key) {
    const document::Hash id = document::sha256_digest(key);
    for (const char* op : {"$push", "$pull"}) {
      Value signer = Value::map({{Value::text("signerId"), Value::bytes(cbor::ByteString(id.bytes().begin(), id.bytes().end()))}});
      if (std::string(op) == "$push") signer.as_map().emplace_back(Value::text("pubkey"), Value::bytes(key));
      Answer edited = a_->backend.call(
          "document.edit", Value::array({Value::bytes(uid), Value::bytes(uid),
                                         Value::map({{Value::text(op),
                                                      Value::map({{Value::text("signers"), std::move(signer)}})}})}));
      ASSERT_TRUE(edited.ok) << op << " " << edited.code << " " << edited.msg;
    }
  }

  // The core's answer to a check of a signature by `signer_id`; only the
  // backend's verify listener can answer false.
  Answer verify_on_a(const cbor::ByteString& uid, const Value& signer_id) {
    return a_->backend.core("identity.verify", Value::array({Value::bytes(uid),
                                                             Value::bytes(cbor::ByteString(32, 0x11)),
                                                             Value::bytes(cbor::ByteString(64, 0x22)), signer_id}));
  }
};

TEST_F(CoreLinkDrop, AfterTheLinkReturnsIdentitySignalsStillRefreshContactsAndChecksAreAnswered) {
  const auto ann = a_->create_identity("Ann");
  const auto bob = b_->create_identity("Bob");
  const auto bea = b_->create_identity("Bea");
  const auto ben = b_->create_identity("Ben");
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *b_, bob, "Bob"));
  ASSERT_NO_FATAL_FAILURE(befriend(*b_, bob, *a_, ann, "Ann"));
  ASSERT_TRUE(eventually([&] { return a_has_contact_document(ann, bob); })) << logs();
  const cbor::ByteString removed_key(32, 0x5D);
  const document::Hash removed_id = document::sha256_digest(removed_key);
  const Value removed_signer = Value::bytes(cbor::ByteString(removed_id.bytes().begin(), removed_id.bytes().end()));
  ASSERT_NO_FATAL_FAILURE(add_and_remove_signer(ann, removed_key));
  Answer before;
  ASSERT_TRUE(eventually([&] { return (before = verify_on_a(ann, removed_signer)).data == Value::boolean(false); },
                         std::chrono::seconds(90)))
      << before.code << " " << before.msg << logs();

  core_->kill_now();
  ASSERT_TRUE(core_->start()) << core_->log();
  // The link logs in again by itself; until then the core cannot be asked.
  ASSERT_TRUE(eventually([&] { return a_->backend.call("host.get").ok; }, std::chrono::seconds(60))) << logs();

  // Contacts made while the listeners may still be coming back: the
  // refresh must pick them up, from its catch-up pass or from the signal.
  ASSERT_NO_FATAL_FAILURE(befriend_through_request(ann, bea));
  EXPECT_TRUE(eventually([&] { return a_has_contact_document(ann, bea); }, std::chrono::seconds(90))) << logs();
  // The verify listener is subscribed again too: a removed signer's
  // signature is answered as not valid (while it is not, the core waits).
  Answer after;
  EXPECT_TRUE(eventually([&] { return (after = verify_on_a(ann, removed_signer)).data == Value::boolean(false); },
                         std::chrono::seconds(90)))
      << after.code << " " << after.msg << logs();

  // Well after the listeners are back, only the "identity" signal of the
  // acceptance can bring Ben in.
  ASSERT_NO_FATAL_FAILURE(befriend_through_request(ann, ben));
  EXPECT_TRUE(eventually([&] { return a_has_contact_document(ann, ben); })) << logs();
}

}  // namespace
}  // namespace velk::dashboard::testing
