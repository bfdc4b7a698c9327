// The core mirror between two backends with real cores on loopback: the
// identity document learns the host it runs on, and a request decided
// through the backend's own operation reaches both cores.
#include "device_join.h"
#include "velk/dashboard/identity_views.h"

namespace velk::dashboard::testing {
namespace {

// Whether the identity document of `uid` lists the host `host_id`.
bool document_lists_host(Device& device, const cbor::ByteString& uid, const cbor::ByteString& host_id) {
  Answer got = device.backend.call("identity.get", Value::array({Value::bytes(uid)}));
  const Value* hosts = got.ok ? at(got.data, "hosts") : nullptr;
  // The view gives ids as hex texts.
  const std::string hex = hex_encode(Bytes(host_id.begin(), host_id.end()));
  return hosts != nullptr && mentions(*hosts, cbor::ByteString(hex.begin(), hex.end()));
}

TEST_F(TwoBackends, ARequestAcceptedThroughTheBackendShowsTheContactOnBothSides) {
  const auto ann = a_->create_identity("Ann");
  const auto bob = b_->create_identity("Bob");
  // The mirror writes the core's hosts into the identity documents.
  EXPECT_TRUE(eventually([&] { return document_lists_host(*a_, ann, a_->host_id); })) << a_->backend.log();
  EXPECT_TRUE(eventually([&] { return document_lists_host(*b_, bob, b_->host_id); })) << b_->backend.log();

  ASSERT_NO_FATAL_FAILURE(request_contact(ann, bob));
  std::optional<cbor::ByteString> hash;
  ASSERT_TRUE(eventually([&] { return (hash = request_hash(*b_, ann)).has_value(); })) << b_->backend.log();

  Answer accepted = b_->backend.call("request.accept", Value::array({Value::bytes(*hash)}));
  ASSERT_TRUE(accepted.ok) << accepted.code << " " << accepted.msg;
  Answer again = b_->backend.call("request.accept", Value::array({Value::bytes(*hash)}));
  EXPECT_EQ(again.code, 409);

  EXPECT_TRUE(eventually([&] { return mentions(b_->contacts(bob), ann); })) << b_->backend.log();
  EXPECT_TRUE(eventually([&] { return mentions(a_->contacts(ann), bob); })) << a_->backend.log() << b_->backend.log();
}

}  // namespace
}  // namespace velk::dashboard::testing
