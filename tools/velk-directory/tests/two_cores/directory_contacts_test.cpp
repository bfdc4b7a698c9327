// Two people find each other through the directory and become contacts; the
// mirror then shows each one the other's identity document.
#include "directory_two_cores_fixture.h"

namespace velk::dashboard::testing {
namespace {

// The entry for `uid` among the directory's answer to `search`.
std::optional<Value> find_entry(Device& device, const std::string& search, const cbor::ByteString& uid) {
  Answer found = device.backend.call("directory.find", Value::array({Value::text(search)}));
  if (!found.ok || !found.data.is_array()) return std::nullopt;
  for (const Value& entry : found.data.as_array()) {
    const Value* id = entry.find("uid");
    if (id != nullptr && id->is_bytes() && id->as_bytes() == uid) return entry;
  }
  return std::nullopt;
}

// The name the document of `uid` carries on `device`, once it is there.
std::string document_name(Device& device, const cbor::ByteString& uid) {
  const Value doc = identity_document(device, uid);
  const Value* name = doc.is_map() ? doc.find("name") : nullptr;
  return name != nullptr && name->is_text() ? name->as_text() : std::string();
}

TEST_F(DirectoryTwoCores, AFriendRequestFromTheDirectoryMakesContactsWithEachOthersIdentityDocument) {
  const auto ann = a_->create_identity("Ann Directory");
  const auto bob = b_->create_identity("Bob Directory");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*b_, bob));
  ASSERT_TRUE(eventually([&] { return directory_connected(*a_) && directory_connected(*b_); }, kSettle));

  for (auto [device, uid] : {std::pair{a_.get(), ann}, std::pair{b_.get(), bob}}) {
    Answer published = device->backend.call("directory.publish", Value::array({Value::bytes(uid)}));
    ASSERT_TRUE(published.ok) << published.code << " " << published.msg << device->backend.log();
  }
  std::optional<Value> entry;
  ASSERT_TRUE(eventually([&] { return (entry = find_entry(*a_, "bob", bob)).has_value(); }, kSettle));

  Answer sent = a_->backend.call("directory.friendRequest", Value::array({Value::bytes(ann), *entry}));
  ASSERT_TRUE(sent.ok) << sent.code << " " << sent.msg << a_->backend.log();

  // Bob's mirror turns the core's pending request into a request document.
  std::optional<cbor::ByteString> hash;
  ASSERT_TRUE(eventually([&] { return (hash = request_hash(*b_, ann, "contact")).has_value(); }, kSettle))
      << b_->backend.log() << a_->backend.log();
  Answer accepted = b_->backend.call("request.accept", Value::array({Value::bytes(*hash)}));
  ASSERT_TRUE(accepted.ok) << accepted.code << " " << accepted.msg;

  EXPECT_TRUE(eventually([&] { return mentions(b_->contacts(bob), ann); }, kSettle)) << b_->backend.log();
  EXPECT_TRUE(eventually([&] { return mentions(a_->contacts(ann), bob); }, kSettle))
      << a_->backend.log() << b_->backend.log();

  // Each side pulls the other's identity document from its owner.
  EXPECT_TRUE(eventually([&] { return document_name(*a_, bob) == "Bob Directory"; }, kSettle))
      << a_->backend.log() << b_->backend.log();
  EXPECT_TRUE(eventually([&] { return document_name(*b_, ann) == "Ann Directory"; }, kSettle))
      << b_->backend.log() << a_->backend.log();
}

}  // namespace
}  // namespace velk::dashboard::testing
