// A removed device hears of its removal from the device that removed it,
// even when it was not listening at that moment: the removing device's core
// keeps the removed device's link until the entries that removed it went
// out to it (or a short while passed), then lets it go. A's backend links to
// a core of its own process, so A's backend can be away while its core
// stays linked, as happens while a device's backend restarts.
#include "device_join.h"
#include "outside_core_fixture.h"

namespace velk::dashboard::testing {
namespace {

class RemovedDeviceTold : public TwoBackendsOneOutsideCore {
 protected:
  void SetUp() override {
    run_ = "state";
    TwoBackendsOneOutsideCore::SetUp();
  }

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

TEST_F(RemovedDeviceTold, ADeviceRemovedWhileItsBackendIsAwayHearsOfItOnItsReturn) {
  const auto ann = a_->create_identity("Ann");
  ASSERT_NO_FATAL_FAILURE(give_loopback_address(*a_, ann));
  ASSERT_NO_FATAL_FAILURE(join_identity(*a_, ann, "Ann", *b_));
  Answer made = a_->backend.core("identity.sign", Value::array({Value::bytes(ann), Value::bytes(cbor::ByteString(8, 0x44))}));
  const Value* id = at(made.data, "signerId");
  ASSERT_TRUE(made.ok && id != nullptr && id->is_bytes()) << made.msg;
  const cbor::ByteString a_signer = id->as_bytes();
  ASSERT_TRUE(eventually([&] { return core_lists(*b_, ann, a_signer); }, kSettle)) << logs();

  // A's backend is away; its core stays linked to B's.
  a_.reset();
  // B's first edit waits until its document lists B's own signer.
  Answer removed;
  eventually([&] {
    removed = b_->backend.call(
        "document.edit",
        Value::array({Value::bytes(ann), Value::map({{Value::text("hash"), Value::bytes(ann)}}),
                      Value::map({{Value::text("$pull"),
                                   Value::map({{Value::text("signers"),
                                                Value::map({{Value::text("signerId"), Value::bytes(a_signer)}})}})}})}));
    return removed.ok;
  }, kSettle);
  ASSERT_TRUE(removed.ok) << removed.code << " " << removed.msg;

  // A's backend comes back: the removal reaches it, it says so, and only
  // then does B's core let A's signer go.
  a_ = std::make_unique<Device>(root_ / "a", run_, a_outside_core_);
  ASSERT_NO_FATAL_FAILURE(a_->start());
  EXPECT_TRUE(eventually([&] { return marked_removed(*a_, ann); }, kSettle)) << logs();
  EXPECT_TRUE(eventually([&] { return !core_lists(*b_, ann, a_signer); }, kSettle)) << logs();
  EXPECT_FALSE(marked_removed(*b_, ann));
}

}  // namespace
}  // namespace velk::dashboard::testing
