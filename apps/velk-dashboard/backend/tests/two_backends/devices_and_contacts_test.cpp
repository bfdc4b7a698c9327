// What the owner removes stays removed, with real cores: a contact removed on
// one device of the owner's leaves every device of theirs (restarts
// included) and its links are refused; a device removed from an identity
// takes its hosts with it on every device and on a contact.
#include "device_join.h"

#include "velk/document/hex.h"

namespace velk::dashboard::testing {
namespace {

// Four backends A to D, each able to stop and come back on its state.
class FourDevicesOnState : public FourDevices {
 protected:
  void SetUp() override {
    run_ = "state";
    ASSERT_NO_FATAL_FAILURE(FourDevices::SetUp());
  }
  // Stops `device` at once and starts it again on its state; waits for the
  // first mirror pass of the new program.
  void restart(std::unique_ptr<Device>& device, const char* folder) {
    device->backend.kill_now();
    device = std::make_unique<Device>(root_ / folder, run_);
    ASSERT_NO_FATAL_FAILURE(device->start());
    ASSERT_TRUE(eventually([&] { return count_of(device->backend.log(), "[mirror] pass\n") > 0; }, kSettle)) << logs();
  }
};

bool befriends(Device& on, const cbor::ByteString& mine, const cbor::ByteString& theirs) {
  return mentions(on.contacts(mine), theirs);
}

// The host ids (hex) of a `hosts` array, ids as bytes (the core) or hex
// texts (the backend's view of a document).
std::set<std::string> host_ids(const Value& identity) {
  std::set<std::string> out;
  const Value* hosts = at(identity, "hosts");
  for (std::size_t i = 0; hosts != nullptr && hosts->is_array() && i < hosts->as_array().size(); ++i) {
    const Value& h = hosts->as_array()[i];
    const Value* id = h.find("hostId");
    if (id == nullptr) id = h.find("host_id");
    if (id != nullptr && id->is_bytes()) out.insert(document::hex_encode(id->as_bytes()));
    if (id != nullptr && id->is_text()) out.insert(id->as_text());
  }
  return out;
}

std::set<std::string> core_hosts(Device& on, const cbor::ByteString& uid) {
  return host_ids(on.backend.core("identity.get", Value::array({Value::bytes(uid)})).data);
}

// Bob's devices A and B, Alice on C.
TEST_F(FourDevicesOnState, AContactRemovedOnOneDeviceStaysGoneOnEveryDeviceAndIsRefused) {
  const auto bob = a_->create_identity("Bob");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, bob));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, bob, "Bob", *b_));
  const auto alice = c_->create_identity("Alice");
  for (Device* device : {a_.get(), b_.get()}) {
    ASSERT_NO_FATAL_FAILURE(befriend(*device, bob, *c_, alice, "Alice"));
  }
  ASSERT_NO_FATAL_FAILURE(befriend(*c_, alice, *a_, bob, "Bob"));
  // Both devices keep Alice by a contact document (their own, or the other's).
  const auto documents = [&](Device& on) {
    Answer listed = on.backend.call("debug.ds.list", Value::array({Value::text("contact")}));
    const Value* items = at(listed.data, "items");
    std::size_t n = 0;
    for (std::size_t i = 0; items != nullptr && items->is_array() && i < items->as_array().size(); ++i) {
      const Value* doc = items->as_array()[i].find("doc");
      const Value* contact = doc != nullptr ? doc->find("contactUid") : nullptr;
      n += contact != nullptr && *contact == Value::bytes(alice) && doc->find("removed") == nullptr ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(eventually([&] { return documents(*a_) >= 1 && documents(*b_) >= 1; }, kSettle)) << logs();

  // Bob removes Alice on A, as the People page does.
  Answer removed = a_->backend.call("contact.remove", Value::array({Value::bytes(alice)}));
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg << logs();
  for (Device* device : {a_.get(), b_.get()}) {
    EXPECT_TRUE(eventually([&] { return !befriends(*device, bob, alice); }, kSettle)) << logs();
    EXPECT_TRUE(eventually([&] { return documents(*device) == 0; }, kSettle)) << logs();
  }

  // Alice dials Bob's device (their link ended with the removal) and is
  // refused: named once (her dials before this one may have been), then
  // counted.
  Answer dialled = c_->backend.core("connection.connect", Value::array({Value::bytes(alice), Value::bytes(bob)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;
  const std::string refused = "Remote identity not found (uid " + document::hex_encode(alice).substr(0, 4) + "..";
  EXPECT_TRUE(eventually([&] { return count_of(a_->backend.log(), refused) == 1; }, kSettle)) << logs();
  EXPECT_FALSE(befriends(*a_, bob, alice));

  // Both devices restart; their first passes bring nobody back.
  ASSERT_NO_FATAL_FAILURE(restart(a_, "a"));
  ASSERT_NO_FATAL_FAILURE(restart(b_, "b"));
  for (Device* device : {a_.get(), b_.get()}) {
    EXPECT_FALSE(befriends(*device, bob, alice)) << logs();
    EXPECT_TRUE(core_identity(*device, alice).is_null()) << logs();
    EXPECT_EQ(documents(*device), 0u) << logs();
  }
}

// Ann's devices A (which removes), B (removed) and C, and her contact Carol
// on D, whose core learnt Ann with B's host.
TEST_F(FourDevicesOnState, ARemovedDevicesHostsLeaveEveryDeviceAndTheContact) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *c_));
  const auto carol = d_->create_identity("Carol");
  ASSERT_NO_FATAL_FAILURE(befriend(*a_, ann, *d_, carol, "Carol"));
  ASSERT_NO_FATAL_FAILURE(befriend(*d_, carol, *a_, ann, "Ann"));
  const std::string a_host = document::hex_encode(a_->host_id), b_host = document::hex_encode(b_->host_id),
                    c_host = document::hex_encode(c_->host_id);
  // Carol's core knows every device of Ann's, B's included.
  const auto loopback = [](Device& device) {
    return Value::map({{Value::text("hostId"), Value::bytes(device.host_id)},
                       {Value::text("transports"),
                        Value::array({Value::text("velk://127.0.0.1:" + std::to_string(device.port))})}});
  };
  Answer told = d_->backend.core("identity.update", Value::array({Value::bytes(ann),
      Value::map({{Value::text("hosts"), Value::array({loopback(*a_), loopback(*b_), loopback(*c_)})}})}));
  ASSERT_TRUE(told.ok) << told.code << " " << told.msg;
  Answer dialled = d_->backend.core("connection.connect", Value::array({Value::bytes(carol), Value::bytes(ann)}));
  ASSERT_TRUE(dialled.ok) << dialled.code << " " << dialled.msg;

  // B's host entry in Ann's document names B's signer (B's mirror wrote it),
  // on A, C and Carol's D.
  Answer made = b_->backend.core("identity.sign", Value::array({Value::bytes(ann), Value::bytes(cbor::ByteString(8, 0x44))}));
  const Value* id = at(made.data, "signerId");
  ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes()) << made.msg;
  const cbor::ByteString b_signer = id->as_bytes();
  const auto b_tied = [&](Device& on) {
    const Value doc = identity_document(on, ann);
    const Value* hosts = at(doc, "hosts");
    for (std::size_t i = 0; hosts != nullptr && hosts->is_array() && i < hosts->as_array().size(); ++i) {
      const Value& h = hosts->as_array()[i];
      if (h.find("hostId") != nullptr && *h.find("hostId") == Value::text(b_host) && h.find("signerId") != nullptr &&
          *h.find("signerId") == Value::text(document::hex_encode(b_signer))) {
        return true;
      }
    }
    return false;
  };
  for (Device* device : {a_.get(), c_.get(), d_.get()}) {
    ASSERT_TRUE(eventually([&] { return b_tied(*device); }, kSettle)) << logs();
  }
  ASSERT_TRUE(core_hosts(*a_, ann).contains(b_host)) << logs();

  // On A, Ann removes B's signer as the identity editor does.
  Answer removal = a_->backend.call(
      "document.edit",
      Value::array({Value::bytes(ann), Value::map({{Value::text("hash"), Value::bytes(ann)}}),
                    Value::map({{Value::text("$pull"),
                                 Value::map({{Value::text("signers"), Value::map({{Value::text("signerId"), Value::bytes(b_signer)}})},
                                             {Value::text("hosts"), Value::map({{Value::text("signerId"), Value::bytes(b_signer)}})}})}})}));
  ASSERT_TRUE(removal.ok) << removal.code << " " << removal.msg;

  // The People page's count: the backend's identity list of A and C.
  const auto listed_hosts = [&](Device& on) {
    Answer listed = on.backend.call("identity.list");
    for (std::size_t i = 0; listed.ok && listed.data.is_array() && i < listed.data.as_array().size(); ++i) {
      const Value& row = listed.data.as_array()[i];
      if (const Value* hash = row.find("hash"); hash != nullptr && *hash == Value::text(document::hex_encode(ann))) {
        return host_ids(row);
      }
    }
    return std::set<std::string>{};
  };
  const std::set<std::string> staying{a_host, c_host};
  for (Device* device : {a_.get(), c_.get()}) {
    EXPECT_TRUE(eventually([&] { return listed_hosts(*device) == staying; }, kSettle)) << logs();
    EXPECT_TRUE(eventually([&] { return core_hosts(*device, ann) == staying; }, kSettle)) << logs();
  }
  EXPECT_TRUE(eventually([&] { return host_ids(identity_document(*d_, ann)) == staying; }, kSettle)) << logs();
  EXPECT_TRUE(eventually([&] { return !core_hosts(*d_, ann).contains(b_host); }, kSettle)) << logs();

  // A restarts: its core and its page keep two devices.
  ASSERT_NO_FATAL_FAILURE(restart(a_, "a"));
  EXPECT_EQ(listed_hosts(*a_), staying) << logs();
  EXPECT_EQ(core_hosts(*a_, ann), staying) << logs();
}

}  // namespace
}  // namespace velk::dashboard::testing
