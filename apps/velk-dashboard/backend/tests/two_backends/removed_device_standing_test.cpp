// A device removed from an identity, with real cores: its identity list says
// so, and every operation that would act as the identity refuses with the
// same words instead of reporting a success the other devices refuse; the
// device that removed it sees nothing new. Deleted there and joined again,
// it lists every contact of the identity.
#include "device_join.h"

#include "velk/document/hex.h"

namespace velk::dashboard::testing {
namespace {

const std::string kWords = "This device was removed from Ann and can no longer act for it.";

// `on` removes the signer `removed` signs `uid` with, as the identity editor
// does, and `removed` hears of it.
void remove_signer_of(Device& on, Device& removed, const cbor::ByteString& uid) {
  Answer made = removed.backend.core("identity.sign", Value::array({Value::bytes(uid), Value::bytes(cbor::ByteString(8, 0x44))}));
  const Value* id = at(made.data, "signerId");
  ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes()) << made.msg;
  Answer gone = on.backend.call(
      "document.edit",
      Value::array({Value::bytes(uid), Value::map({{Value::text("hash"), Value::bytes(uid)}}),
                    Value::map({{Value::text("$pull"),
                                 Value::map({{Value::text("signers"),
                                              Value::map({{Value::text("signerId"), Value::bytes(id->as_bytes())}})}})}})}));
  ASSERT_TRUE(gone.ok) << gone.code << " " << gone.msg;
  ASSERT_TRUE(eventually([&] { return marked_removed(removed, uid); }, kSettle)) << removed.backend.log();
}

Value velk_args(const char* op, Value args) { return Value::array({Value::text(op), std::move(args)}); }

TEST_F(FourDevices, ARemovedDeviceSaysSoAndNoLongerActsAsTheIdentity) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  const auto carol = c_->create_identity("Carol");
  // B opens a join window while it still stands: a device asks through it later.
  Answer opened = b_->backend.call("joinWindow.open", Value::array({Value::bytes(ann)}));
  ASSERT_TRUE(opened.ok) << opened.code << " " << opened.msg;
  const std::string code = text_at(opened.data, "code");
  EXPECT_FALSE(marked_removed(*b_, ann));

  ASSERT_NO_FATAL_FAILURE(remove_signer_of(*a_, *b_, ann));
  EXPECT_FALSE(marked_removed(*a_, ann));

  const auto refused = [](const Answer& answer) { return !answer.ok && answer.code == 403 && answer.msg == kWords; };
  Answer window = b_->backend.call("joinWindow.open", Value::array({Value::bytes(ann)}));
  EXPECT_TRUE(refused(window)) << window.code << " " << window.msg;
  Answer enabled = b_->backend.call("velk", velk_args("identity.join.enable", Value::array({Value::bytes(ann)})));
  EXPECT_TRUE(refused(enabled)) << enabled.code << " " << enabled.msg;
  const Value contact_meta = Value::map({{Value::text("type"), Value::text("contact")}});
  Answer sent = b_->backend.call(
      "velk", velk_args("identity.contact.request.send",
                        Value::array({Value::bytes(ann), c_->invitation(carol, "Carol"), Value::bytes(encoded(contact_meta))})));
  EXPECT_TRUE(refused(sent)) << sent.code << " " << sent.msg;

  // D asks to join Ann through B's window; B cannot take it in.
  const auto temporary = d_->create_identity("New device");
  const Value join_meta = Value::map({{Value::text("type"), Value::text("join-identity")}, {Value::text("code"), Value::text(code)}});
  Answer asked = d_->backend.core("identity.contact.request.send",
                                  Value::array({Value::bytes(temporary), b_->invitation(ann, "Ann"), Value::bytes(encoded(join_meta))}));
  ASSERT_TRUE(asked.ok) << asked.code << " " << asked.msg;
  std::optional<cbor::ByteString> hash;
  ASSERT_TRUE(eventually([&] { return (hash = request_hash(*b_, temporary, "join")).has_value(); }, kSettle)) << logs();
  Answer accepted = b_->backend.call("request.accept", Value::array({Value::bytes(*hash)}));
  EXPECT_TRUE(refused(accepted)) << accepted.code << " " << accepted.msg;

  // A, still a signer, acts as Ann as before.
  Answer still = a_->backend.call("joinWindow.open", Value::array({Value::bytes(ann)}));
  EXPECT_TRUE(still.ok) << still.code << " " << still.msg;
}

TEST_F(FourDevices, ARemovedDeviceDeletedAndJoinedAgainListsEveryContact) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  const auto carol = c_->create_identity("Carol");
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *c_, carol, "Carol"));
  ASSERT_NO_FATAL_FAILURE(befriend(*c_, carol, *a_, ann, "Ann"));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  ASSERT_TRUE(eventually([&] { return lists_contact(*b_, ann, carol); }, kSettle)) << logs();

  ASSERT_NO_FATAL_FAILURE(remove_signer_of(*a_, *b_, ann));

  // B, removed, cannot remove Carol: the mark would count on no other device.
  Answer gone = b_->backend.call("contact.remove", Value::array({Value::bytes(carol)}));
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.msg, kWords);
  EXPECT_TRUE(lists_contact(*b_, ann, carol));

  // B deletes Ann and joins her again: Carol is among her contacts there.
  Answer deleted = b_->backend.call("velk", velk_args("identity.remove", Value::array({Value::bytes(ann)})));
  ASSERT_TRUE(deleted.ok) << deleted.code << " " << deleted.msg;
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  EXPECT_TRUE(eventually([&] { return lists_contact(*b_, ann, carol); }, kSettle)) << logs();
  EXPECT_FALSE(marked_removed(*b_, ann));
}

}  // namespace
}  // namespace velk::dashboard::testing
