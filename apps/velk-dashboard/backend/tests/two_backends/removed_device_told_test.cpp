// A removed device hears of its removal from the device that removed it:
// that device's core lets its signer go at once, so nothing it signs after
// its removal counts, but keeps the link it has open until the entries that
// removed it went out to it (or a short while passed), then ends it.
#include "device_join.h"
#include "outside_core_fixture.h"

namespace velk::dashboard::testing {
namespace {

class RemovedDeviceTold : public TwoBackendsOneOutsideCore {
 protected:
  // Ann on A, joined on B; a_signer_: the signer A's core signs with.
  void ann_on_both() {
    ann_ = a_->create_identity("Ann");
    ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann_));
    ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann_, "Ann", *b_));
    Answer made = a_->backend.core("identity.sign", Value::array({Value::bytes(ann_), Value::bytes(cbor::ByteString(8, 0x44))}));
    const Value* id = at(made.data, "signerId");
    ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes()) << made.msg;
    a_signer_ = id->as_bytes();
    ASSERT_TRUE(eventually([&] { return core_lists(*b_, ann_, a_signer_); }, kSettle)) << logs();
  }

  // B removes A's signer; its first edit waits until its document lists B's own.
  void remove_a_on_b() {
    Answer removed;
    eventually([&] {
      removed = b_->backend.call(
          "document.edit",
          Value::array({Value::bytes(ann_), Value::map({{Value::text("hash"), Value::bytes(ann_)}}),
                        Value::map({{Value::text("$pull"),
                                     Value::map({{Value::text("signers"),
                                                  Value::map({{Value::text("signerId"), Value::bytes(a_signer_)}})}})}})}));
      return removed.ok;
    }, kSettle);
    ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;
  }

  // Whether B's core has a running link from A's signer.
  bool b_linked_from_a() {
    Answer links = b_->backend.core("connection.list");
    for (std::size_t i = 0; links.ok && links.data.is_array() && i < links.data.as_array().size(); ++i) {
      const Value* signer = links.data.as_array()[i].find("signerId");
      if (signer != nullptr && signer->is_bytes() && signer->as_bytes() == a_signer_) return true;
    }
    return false;
  }

  // A note shared with Ann's devices.
  Value note(const std::string& title) const {
    const Value users = Value::map({{Value::text(document::hex_encode(ann_)), Value::boolean(true)}});
    return Value::map({{Value::text("title"), Value::text(title)},
                       {Value::text("share"), Value::map({{Value::text("users"), users}})}});
  }

  cbor::ByteString add_note(Device& on, const std::string& title) {
    Answer added = on.backend.call(
        "document.add", Value::array({Value::bytes(ann_), Value::text("note"), note(title)}));
    EXPECT_TRUE(added.ok && added.data.is_bytes()) << added.code << " " << added.msg;
    return added.ok && added.data.is_bytes() ? added.data.as_bytes() : cbor::ByteString{};
  }

  static bool holds(Device& on, const cbor::ByteString& hash) {
    Answer got = on.backend.call("document.get", Value::array({Value::bytes(hash)}));
    return got.ok && got.data.is_map();
  }

  cbor::ByteString ann_;
  cbor::ByteString a_signer_;

  // Whether `on`'s core lists `signer` among `uid`'s signers.
  static bool core_lists(Device& on, const cbor::ByteString& uid, const cbor::ByteString& signer) {
    Answer got = on.backend.core("identity.get", Value::array({Value::bytes(uid)}));
    const Value* signers = got.ok ? at(got.data, "signers") : nullptr;
    for (std::size_t i = 0; signers != nullptr && signers->is_array() && i < signers->as_array().size(); ++i) {
      const Value* id = signers->as_array()[i].find("signerId");
      if (id != nullptr && id->is_bytes() && id->as_bytes() == signer) return true;
    }
    return false;
  }
};

// The link is kept for the removed device to read its removal, nothing
// more: its signer left the core at once, so what it writes after its
// removal counts nowhere.
TEST_F(RemovedDeviceTold, WhatItWritesWhileItsLinkIsKeptIsNotTaken) {
  ASSERT_NO_FATAL_FAILURE(ann_on_both());
  const auto before = add_note(*a_, "before");
  ASSERT_TRUE(eventually([&] { return holds(*b_, before); }, kSettle)) << logs();

  ASSERT_NO_FATAL_FAILURE(remove_a_on_b());
  const auto after = add_note(*a_, "after");
  EXPECT_TRUE(eventually([&] { return marked_removed(*a_, ann_); }, kSettle)) << logs();
  EXPECT_TRUE(eventually([&] { return !b_linked_from_a(); }, kSettle)) << logs();
  EXPECT_FALSE(holds(*b_, after)) << logs();
}

}  // namespace
}  // namespace velk::dashboard::testing
