// A signer removed by a process that died after the removal committed to
// ds.db and before its render: the next start renders the identity again in
// full (start_dashboard_services does it before the mirror runs), so the
// mirror does not copy the core's signer back into the document and the push
// takes it out of the core.
#include "mirror_fixture.h"
#include "velk/document/editing/update.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::dashboard::testing {
namespace {

struct DiedAfterCommit {};

TEST_F(MirrorFixture, ASignerRemovedJustBeforeTheProcessDiedStaysRemovedAfterTheNextStart) {
  const Bytes desk(32, 0xE1), laptop(32, 0xE2), phone(32, 0xE3);
  const auto signer = [](const Bytes& id, const char* name) {
    return map({{"signerId", b(id)}, {"name", t(name)}, {"pubkey", b(id)}});
  };
  const cbor::Value three =
      cbor::Value::array({signer(desk, "desk"), signer(laptop, "laptop"), signer(phone, "phone")});
  const Bytes uid = add_identity(map({{"name", t("Ann")}, {"signers", three}}));
  CoreIdentity& ann = core.add(uid, true, "Ann");
  ann.signers = three.as_array();
  ann.device_signer = desk;

  store->commit_order->before_render = [] { throw DiedAfterCommit{}; };
  auto removal = document::parse_update(map({{"$pull", map({{"signers", map({{"signerId", b(laptop)}})}})}}));
  ASSERT_TRUE(removal.ok());
  document::EditFilter filter{document::FilterPredicate::eq("hash", b(uid))};
  EXPECT_THROW((void)document::edit(*store, std::move(filter), removal.value(), Bytes(32, 0x01), std::nullopt),
               DiedAfterCommit);

  // The next start: both databases opened again, the types registered, the
  // roots a dead process left unrendered rendered in full.
  store.reset();
  rendered.reset();
  auto ds = document::sqlite::open_plain_ds(dir / "ds.db");
  ASSERT_TRUE(ds.ok());
  auto opened = document::open_rendered_db(dir / "rendered.db", document::DatabaseKey{});
  ASSERT_TRUE(opened.ok());
  rendered = opened.value().connection;
  store = std::make_shared<document::DocumentStore>(std::make_shared<document::sqlite::SqlitePersistence>(ds.value()));
  store->signer = std::make_shared<NullSigner>();
  store->render_handler = opened.value().renderer;
  store->check_write_rules = false;
  register_dashboard_types(*store);
  document::render_stale_roots(*store);
  env = MirrorEnv{core.call(), store.get(), rendered, bus, {}};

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
  EXPECT_EQ(listed, (std::set<std::string>{hex_encode(desk), hex_encode(phone)}));
  EXPECT_EQ(read_signer_history(rendered, uid).removed, std::set<std::string>{hex_encode(laptop)});
}

}  // namespace
}  // namespace velk::dashboard::testing
