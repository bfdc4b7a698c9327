// A signer removed while rendered.db fails: the removal still reaches the
// signer history, so the next mirror pass does not copy the core's signer
// back into the document and the push takes it out of the core.
#include <atomic>

#include "mirror_fixture.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

// The store's renderer, failing its next `failures` calls.
class RendersFailing final : public document::RenderHandler {
 public:
  explicit RendersFailing(std::shared_ptr<document::RenderHandler> real) : real_(std::move(real)) {}
  std::atomic<int> failures{0};

  Status render(const std::vector<document::RenderOp>& ops) override {
    if (failures > 0) {
      --failures;
      return err(std::string("disk full"));
    }
    return real_->render(ops);
  }

 private:
  std::shared_ptr<document::RenderHandler> real_;
};

cbor::Value device_signer(const Bytes& id, const std::string& name) {
  return map({{"signerId", b(id)}, {"name", t(name)}, {"pubkey", b(id)}});
}

TEST_F(MirrorFixture, ASignerRemovedWhileItsRenderFailsStaysRemovedEverywhere) {
  const Bytes desk(32, 0xE1), laptop(32, 0xE2), phone(32, 0xE3);
  const auto hex_set = [](std::initializer_list<Bytes> ids) {
    std::set<std::string> out;
    for (const Bytes& id : ids) out.insert(hex_encode(id));
    return out;
  };
  // Once: the render in full tried at once mends it. Twice: the identity
  // stays stale until its next render, the mirror's edit of its hosts.
  for (const int failures : {1, 2}) {
    SCOPED_TRACE(std::to_string(failures) + " failed renders");
    TearDown();
    SetUp();
    const cbor::Value three = cbor::Value::array(
        {device_signer(desk, "desk"), device_signer(laptop, "laptop"), device_signer(phone, "phone")});
    const Bytes uid = add_identity(map({{"name", t("Ann")}, {"signers", three}}));
    CoreIdentity& ann = core.add(uid, true, "Ann");
    ann.signers = three.as_array();
    ann.device_signer = desk;
    auto renders = std::make_shared<RendersFailing>(store->render_handler);
    store->render_handler = renders;

    renders->failures = failures;
    auto removal = document::parse_update(map({{"$pull", map({{"signers", map({{"signerId", b(laptop)}})}})}}));
    ASSERT_TRUE(removal.ok());
    document::EditFilter filter{document::FilterPredicate::eq("hash", b(uid))};
    auto removed = document::edit(*store, std::move(filter), removal.value(), Bytes(32, 0x01), std::nullopt);
    EXPECT_TRUE(removed.ok()) << removed.error().display();
    EXPECT_EQ(renders->failures, 0);

    for (int run = 0; run < 2; ++run) {
      mirror_identities(env);
      push_signers(env);
    }
    std::vector<Bytes> held;
    for (const cbor::Value& s : core.find(uid)->signers) held.push_back(cbor_map_get(s, "signerId")->as_bytes());
    EXPECT_EQ(held, (std::vector<Bytes>{desk, phone}));
    std::set<std::string> listed;
    const auto document = identity(uid);
    ASSERT_TRUE(document);
    for (const cbor::Value& s : cbor_map_get(*document, "signers")->as_array()) {
      listed.insert(cbor_map_get(s, "signerId")->as_text());
    }
    EXPECT_EQ(listed, hex_set({desk, phone}));
    const SignerHistory history = read_signer_history(rendered, uid);
    EXPECT_EQ(history.removed, hex_set({laptop}));
    EXPECT_EQ(history.current, hex_set({desk, phone}));
    EXPECT_EQ(core.count("identity.signer.add"), 0);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
