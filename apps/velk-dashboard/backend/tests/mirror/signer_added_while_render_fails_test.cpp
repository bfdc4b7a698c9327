// A signer added to the identity document while rendered.db fails is a
// current signer of the document's history: the push must not take it out
// of the core because the rendered rows lag (the log names it, the stale
// rows do not list it as current).
#include <memory>
#include <vector>

#include "failing_renders.h"
#include "mirror_fixture.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value joined_signer(const Bytes& key, const std::string& name) { return listing_of(key, name); }

TEST_F(MirrorFixture, ASignerAddedWhileItsRenderFailsStaysInTheCore) {
  const Bytes desk(32, 0xE1), laptop(32, 0xE2), phone(32, 0xE3);
  const Bytes uid = add_identity(map({{"name", t("Ann")},
                                      {"signers", cbor::Value::array({joined_signer(desk, "desk"),
                                                                      joined_signer(laptop, "laptop")})}}));
  CoreIdentity& ann = core.add(uid, true, "Ann");
  // The phone joined: its signer is in the core, and now goes into the document.
  ann.signers = cbor::Value::array({joined_signer(desk, "desk"), joined_signer(laptop, "laptop"),
                                    joined_signer(phone, "phone")})
                    .as_array();
  ann.device_signer = signer_id_of(desk);
  auto renders = std::make_shared<RendersFailing>(store->render_handler);
  store->render_handler = renders;

  renders->failures = 2;
  auto addition = document::parse_update(map({{"$push", map({{"signers", joined_signer(phone, "phone")}})}}));
  ASSERT_TRUE(addition.ok());
  document::EditFilter filter{document::FilterPredicate::eq("hash", b(uid))};
  auto added = document::edit(*store, std::move(filter), addition.value(), uid, std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error().display();

  push_signers(env);
  std::vector<Bytes> held;
  for (const cbor::Value& s : core.find(uid)->signers) held.push_back(cbor_map_get(s, "signerId")->as_bytes());
  EXPECT_EQ(held, (std::vector<Bytes>{signer_id_of(desk), signer_id_of(laptop), signer_id_of(phone)}))
      << "the push took the phone the document lists out of the core";
  EXPECT_FALSE(read_signer_history(rendered, uid, store.get()).removed.contains(hex_encode(signer_id_of(phone))));
}

}  // namespace
}  // namespace velk::dashboard::testing
