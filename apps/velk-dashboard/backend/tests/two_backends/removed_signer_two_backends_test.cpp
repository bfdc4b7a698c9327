// A signer removed from an identity document on one backend, checked on a
// contact's core: the contact's core does not hold that signer, so it asks
// its own backend, which knows the signer only from the identity document
// pulled from the owner's device.
#include "two_backends_fixture.h"

namespace velk::dashboard::testing {
namespace {

Answer verify(Device& on, const cbor::ByteString& uid, const cbor::ByteString& signer_id) {
  return on.backend.core("identity.verify",
                         Value::array({Value::bytes(uid), Value::bytes(cbor::ByteString(32, 0x11)),
                                       Value::bytes(cbor::ByteString(64, 0x22)), Value::bytes(signer_id)}));
}

TEST_F(TwoBackends, ASignerRemovedOnTheOwnersDeviceDoesNotVerifyOnAContactsCore) {
  const auto ann = a_->create_identity("Ann");
  const auto bob = b_->create_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *b_, bob, "Bob"));
  ASSERT_NO_FATAL_FAILURE(befriend(*b_, bob, *a_, ann, "Ann"));
  Answer dialled = a_->backend.core("connection.connect", Value::array({Value::bytes(ann), Value::bytes(bob)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;

  // A signer neither core holds, listed in Ann's document and then removed.
  const cbor::ByteString removed(32, 0x5D);
  for (const char* op : {"$push", "$pull"}) {
    Value signer = Value::map({{Value::text("signerId"), Value::bytes(removed)}});
    Answer edited = a_->backend.call(
        "document.edit",
        Value::array({Value::bytes(ann), Value::bytes(ann),
                      Value::map({{Value::text(op), Value::map({{Value::text("signers"), std::move(signer)}})}})}));
    ASSERT_TRUE(edited.ok) << op << " " << edited.code << " " << edited.msg;
  }

  // Null while B knows nothing of the signer; false once Ann's document,
  // with the signer removed, has reached B.
  Answer checked;
  EXPECT_TRUE(eventually([&] { return (checked = verify(*b_, ann, removed)).data == Value::boolean(false); },
                         std::chrono::seconds(90)))
      << checked.code << " " << checked.msg << " " << cbor::diagnostic(checked.data) << a_->backend.log()
      << b_->backend.log();
  // A signer Ann's document never listed stays unknown.
  Answer unknown = verify(*b_, ann, cbor::ByteString(32, 0x6E));
  ASSERT_TRUE(unknown.ok) << unknown.code << " " << unknown.msg;
  EXPECT_TRUE(unknown.data.is_null()) << cbor::diagnostic(unknown.data);
}

}  // namespace
}  // namespace velk::dashboard::testing
