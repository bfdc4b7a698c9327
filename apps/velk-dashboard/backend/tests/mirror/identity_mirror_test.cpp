// The identity mirror and the root pulls against the scripted core and a
// real store: what the core knows of our identities lands in their documents
// once, and an identity without a document asks its devices for it.
#include <algorithm>

#include "mirror_fixture.h"
#include "velk/document/store_ops/edit.h"

namespace velk::dashboard::testing {
namespace {

const Bytes kKey(32, 0x52), kSigner = signer_id_of(kKey), kOther(32, 0x0B), kDeskKey(32, 0x5D),
            kDesk = signer_id_of(kDeskKey);

// This device's signer, which its genesis lists and its core signs with:
// only an entry a listed signer signed counts in an identity document.
cbor::Value desk_signer() { return map({{"signerId", b(kDesk)}, {"pubkey", b(kDeskKey)}}); }

std::vector<std::string> ids(const cbor::Value& doc, const char* array, const char* key) {
  std::vector<std::string> out;
  const cbor::Value* a = cbor_map_get(doc, array);
  if (a == nullptr || !a->is_array()) return out;
  for (const cbor::Value& item : a->as_array()) {
    const cbor::Value* v = cbor_map_get(item, key);
    out.push_back(v != nullptr && v->is_text() ? v->as_text() : "?");
  }
  return out;
}

const cbor::Value* host_of(const cbor::Value& doc, const Bytes& id) {
  for (const cbor::Value& h : cbor_map_get(doc, "hosts")->as_array()) {
    if (mirror_host_id(h) == hex_encode(id)) return &h;
  }
  return nullptr;
}

TEST_F(MirrorFixture, CoreSignersAndHostsLandInTheDocumentOnce) {
  const Bytes uid = add_identity(map({{"name", t("Ann")},
                                      {"signers", cbor::Value::array({desk_signer()})},
                                      {"hosts", cbor::Value::array({map({{"hostId", b(kOther)}, {"name", t("")}, {"role", t("phone")}})})}}));
  core.add(uid, true, "Ann");
  CoreIdentity& ann = core.identities.back();
  ann.device_signer = kDesk;
  ann.signers = {desk_signer(), map({{"signerId", b(kSigner)}, {"name", t("laptop key")}, {"pubkey", b(kKey)}})};
  ann.hosts = {map({{"hostId", b(core.host_id)}, {"transports", cbor::Value::array({t("velk://127.0.0.1:9")})}}),
               map({{"hostId", b(kOther)}, {"name", t("Phone")}})};
  // A contact's identity is never touched, nor an identity with a short uid.
  core.add(Bytes(32, 0x77), false, "Bob");
  core.add(Bytes(31, 0x78), true, "Short");

  mirror_identities(env);
  auto doc = identity(uid);
  ASSERT_TRUE(doc);
  EXPECT_EQ(ids(*doc, "signers", "signerId"), (std::vector<std::string>{hex_encode(kDesk), hex_encode(kSigner)}));
  EXPECT_EQ(*cbor_map_get(cbor_map_get(*doc, "signers")->as_array()[1], "pubkey"), t(hex_encode(kKey)));
  // This host came in with the name host.get gives and the core's transports.
  const cbor::Value* local = host_of(*doc, core.host_id);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(*cbor_map_get(*local, "name"), t("laptop"));
  EXPECT_EQ(mirror_host_transports(*local), std::vector<std::string>{"velk://127.0.0.1:9"});
  // The nameless document host took the core's name and kept its role.
  const cbor::Value* phone = host_of(*doc, kOther);
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(*cbor_map_get(*phone, "name"), t("Phone"));
  EXPECT_EQ(*cbor_map_get(*phone, "role"), t("phone"));
  EXPECT_EQ(core.count("identity.get"), 1);  // only our own identity

  // Nothing new in the core: nothing changes, also not the transports.
  const auto before = *doc;
  mirror_identities(env);
  EXPECT_EQ(*identity(uid), before);

  // The core reports other transports for this host: the entry is replaced
  // with its name kept.
  ann.hosts[0] = map({{"hostId", b(core.host_id)}, {"transports", cbor::Value::array({t("velk://127.0.0.1:10")})}});
  mirror_identities(env);
  doc = identity(uid);
  local = host_of(*doc, core.host_id);
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(mirror_host_transports(*local), std::vector<std::string>{"velk://127.0.0.1:10"});
  EXPECT_EQ(*cbor_map_get(*local, "name"), t("laptop"));
  EXPECT_EQ(cbor_map_get(*doc, "hosts")->as_array().size(), 2u);
}

TEST_F(MirrorFixture, AnIdentityWithoutItsDocumentIsPulledForByItsUid) {
  const Bytes uid(32, 0x42);
  core.add(uid, true, "Ann");
  mirror_identities(env);
  mirror_identities(env);
  auto roots = read_pull_roots(rendered, uid);
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->second, std::set<std::string>{hex_encode(uid)});
  ASSERT_EQ(pull_signals.size(), 2u);  // each call asks for a pull
  EXPECT_EQ(pull_signals[0], std::vector<cbor::Value>{b(uid)});
  EXPECT_EQ(core.count("identity.get"), 0);

  // A new root is added at the end; the document stays the one it was.
  trigger_root_pulls(env, uid, kOther);
  auto again = read_pull_roots(rendered, uid);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, roots->first);
  EXPECT_EQ(again->second, (std::set<std::string>{hex_encode(uid), hex_encode(kOther)}));
  EXPECT_EQ(pull_signals.size(), 3u);
}

// A core signer the mirror would list under an id that is not its key's
// hash (a core record a thief re-keyed), or without a key, is not written
// into the document: such an entry is malformed.
TEST_F(MirrorFixture, ACoreSignerWhoseIdIsNotItsKeysHashStaysOutOfTheDocument) {
  const Bytes uid = add_identity(map({{"name", t("Ann")}, {"signers", cbor::Value::array({desk_signer()})}}));
  CoreIdentity& ann = core.add(uid, true, "Ann");
  ann.device_signer = kDesk;
  ann.signers = {desk_signer(), map({{"signerId", b(kSigner)}, {"name", t("laptop")}, {"pubkey", b(Bytes(32, 0xEE))}}),
                 map({{"signerId", b(kOther)}, {"name", t("no key")}})};
  mirror_identities(env);
  const auto doc = identity(uid);
  ASSERT_TRUE(doc);
  EXPECT_EQ(ids(*doc, "signers", "signerId"), std::vector<std::string>{hex_encode(kDesk)});
}

// A host name of 50 characters set on the core: the mirror copies the name
// the core kept (it keeps none that long), so the push sends nothing back.
TEST_F(MirrorFixture, ALongHostNameSettlesWithoutAnUpdateLoop) {
  const Bytes uid = add_identity(map({{"name", t("Ann")},
                                      {"signers", cbor::Value::array({desk_signer()})},
                                      {"hosts", cbor::Value::array({map({{"hostId", b(core.host_id)}, {"name", t(std::string(50, 'n'))}}),
                                                                    map({{"hostId", b(kOther)}, {"name", t("Phone")}})})}}));
  core.add(uid, true, "Ann").device_signer = kDesk;
  core.identities.back().signers = {desk_signer()};
  core.identities.back().hosts = {map({{"hostId", b(core.host_id)}}), map({{"hostId", b(kOther)}, {"name", t("Old")}})};
  CoreMirror mirror;
  int passes = 0;
  for (; passes < 5; ++passes) {
    const int updates = core.count("identity.update");
    mirror.pass(env);
    if (passes > 0 && core.count("identity.update") == updates) break;
  }
  // One update gives the core the hosts, one hands it the signer proof.
  EXPECT_EQ(core.count("identity.update"), 2);
  EXPECT_LE(passes, 1);
  const auto& hosts = core.identities[0].hosts;
  const auto phone = std::find_if(hosts.begin(), hosts.end(),
                                  [&](const cbor::Value& h) { return *cbor_map_get(h, "hostId") == b(kOther); });
  ASSERT_NE(phone, hosts.end());
  ASSERT_NE(cbor_map_get(*phone, "name"), nullptr);
  EXPECT_EQ(*cbor_map_get(*phone, "name"), t("Phone"));
}

}  // namespace
}  // namespace velk::dashboard::testing

namespace velk::dashboard::testing {
namespace {

// A rename made on another device arrives as the document: the push gives
// the core's record the document's name, once, for an own identity and for a
// contact alike (the pages name both from the core's lists).
TEST_F(MirrorFixture, ARenameInTheDocumentReachesTheCoresRecord) {
  const Bytes uid = add_identity(map({{"name", t("Ann")}, {"signers", cbor::Value::array({desk_signer()})}}));
  core.add(uid, true, "Ann").device_signer = kDesk;
  core.identities.back().signers = {desk_signer()};
  ScriptedCore contacts_core;
  contacts_core.add(uid, false, "Ann");
  document::Update rename;
  rename.set["name"] = t("Ann E.");
  ASSERT_TRUE(document::edit(*store, document::EditFilter{document::FilterPredicate::eq("hash", b(uid))}, rename, uid,
                             std::nullopt));
  for (ScriptedCore* on : {&core, &contacts_core}) {
    HostPusher pusher;
    for (int run = 0; run < 2; ++run) pusher.run(on->call(), rendered, store.get());
    EXPECT_EQ(on->find(uid)->name, "Ann E.");
    EXPECT_EQ(on->count("identity.update"), 1);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
