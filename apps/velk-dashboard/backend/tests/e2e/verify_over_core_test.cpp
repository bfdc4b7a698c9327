// Signature checks the core hands to the backend: a signer our identity
// document no longer lists does not verify, asked through the core's own
// "identity.verify" like any app would.
#include "backend_fixture.h"
#include "velk/document/hash.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value key_of(const char* k) { return text(k); }

TEST(DashboardVerifyTest, ASignerRemovedFromTheDocumentDoesNotVerifyThroughTheCore) {
  Backend& backend = Backend::get();
  const cbor::ByteString uid = backend.create_identity("Vera");
  // A signer listed with its key (its id is the key's SHA-256), then
  // removed. The push may carry it into the core meanwhile; once the
  // document removed it the core no longer checks it with that key.
  const cbor::ByteString key(32, 0x5D);
  const document::Hash id = document::sha256_digest(key);
  const cbor::Value signer_id = cbor::Value::bytes(cbor::ByteString(id.bytes().begin(), id.bytes().end()));
  const cbor::Value hash = cbor::Value::bytes(cbor::ByteString(32, 0x11));
  const cbor::Value signature = cbor::Value::bytes(cbor::ByteString(64, 0x22));
  auto edit = [&](const char* op) {
    cbor::Value signer = cbor::Value::map(
        {{key_of("signerId"), signer_id}, {key_of("name"), text("old phone")}, {key_of("pubkey"), cbor::Value::bytes(key)}});
    if (std::string(op) == "$pull") signer = cbor::Value::map({{key_of("signerId"), signer_id}});
    return backend.call("document.edit",
                        array({cbor::Value::bytes(uid), cbor::Value::bytes(uid),
                               cbor::Value::map({{key_of(op), cbor::Value::map({{key_of("signers"), signer}})}})}));
  };
  auto verify = [&] {
    return backend.call("velk", array({text("identity.verify"), array({cbor::Value::bytes(uid), hash, signature, signer_id})}));
  };

  Answer unknown = verify();
  ASSERT_TRUE(unknown.ok) << unknown.code << " " << unknown.msg;
  EXPECT_TRUE(unknown.data.is_null()) << cbor::diagnostic(unknown.data);  // not listed: no key to check with

  Answer added = edit("$push");
  ASSERT_TRUE(added.ok) << added.code << " " << added.msg;
  Answer removed = edit("$pull");
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  Answer after = verify();
  ASSERT_TRUE(after.ok) << after.code << " " << after.msg;
  EXPECT_EQ(after.data, cbor::Value::boolean(false));
}

}  // namespace
}  // namespace velk::dashboard::testing
