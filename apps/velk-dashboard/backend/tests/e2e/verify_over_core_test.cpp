// Signature checks the core hands to the backend: a signer our identity
// document no longer lists does not verify, asked through the core's own
// "identity.verify" like any app would.
#include "backend_fixture.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value key(const char* k) { return text(k); }

TEST(DashboardVerifyTest, ASignerRemovedFromTheDocumentDoesNotVerifyThroughTheCore) {
  Backend& backend = Backend::get();
  const cbor::ByteString uid = backend.create_identity("Vera");
  // A signer the core does not hold, so the core asks the backend. It has no
  // key the push could carry into the core, which keeps the core out of it.
  const cbor::Value signer_id = cbor::Value::bytes(cbor::ByteString(32, 0x5D));
  const cbor::Value hash = cbor::Value::bytes(cbor::ByteString(32, 0x11));
  const cbor::Value signature = cbor::Value::bytes(cbor::ByteString(64, 0x22));
  auto edit = [&](const char* op) {
    cbor::Value signer = cbor::Value::map({{key("signerId"), signer_id}, {key("name"), text("old phone")}});
    if (std::string(op) == "$pull") signer = cbor::Value::map({{key("signerId"), signer_id}});
    return backend.call("document.edit",
                        array({cbor::Value::bytes(uid), cbor::Value::bytes(uid),
                               cbor::Value::map({{key(op), cbor::Value::map({{key("signers"), signer}})}})}));
  };
  auto verify = [&] {
    return backend.call("velk", array({text("identity.verify"), array({cbor::Value::bytes(uid), hash, signature, signer_id})}));
  };

  Answer added = edit("$push");
  ASSERT_TRUE(added.ok) << added.code << " " << added.msg;
  Answer listed = verify();
  ASSERT_TRUE(listed.ok) << listed.code << " " << listed.msg;
  EXPECT_TRUE(listed.data.is_null()) << cbor::diagnostic(listed.data);  // listed, but no key to check with

  Answer removed = edit("$pull");
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  Answer after = verify();
  ASSERT_TRUE(after.ok) << after.code << " " << after.msg;
  EXPECT_EQ(after.data, cbor::Value::boolean(false));
}

}  // namespace
}  // namespace velk::dashboard::testing
