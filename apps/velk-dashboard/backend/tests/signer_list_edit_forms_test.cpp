// Signer-list edits the store and the core's signer proof must read alike:
// an update naming an operator twice, and edits that would leave the
// identity with no signer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/core/ed25519.h"
#include "velk/core/identity/identity_keys.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace {

struct Keys {
  velk_signer_key key;
  explicit Keys(std::uint8_t seed_fill) {
    std::uint8_t seed[32];
    std::memset(seed, seed_fill, sizeof seed);
    ed25519_create_keypair(key.public_key, key.private_key, seed);
    key.has_private_key = 1;
    velk_signer_id(key.public_key, key.signer_id);
  }
  Bytes pub() const { return Bytes(key.public_key, key.public_key + 32); }
  Bytes id() const { return Bytes(key.signer_id, key.signer_id + 32); }
  cbor::Value listing() const { return testing::listing(id(), pub()); }
};

document::SyncItem signed_as_core(document::SyncItem item, const Bytes& uid, std::int64_t time, const Keys& by) {
  const Bytes claim = cbor::encode(cbor::Value::map({{cbor::Value::text("intent"), cbor::Value::text("edit")},
                                                     {cbor::Value::text("root"), cbor::Value::bytes(uid)},
                                                     {cbor::Value::text("time"), cbor::Value::integer(time)}}))
                          .value();
  Bytes sign(64);
  velk_sign_document(by.key, item.hash.bytes().data(), 32, claim.data(), claim.size(), sign.data());
  item.signatures = std::vector<document::Signature>{{uid, "ed25519", sign, by.id(), claim}};
  return item;
}

struct ProofCore {
  Bytes uid;
  Bytes proof;
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) -> Result<cbor::Value, std::string> {
      if (op == "identity.list") {
        return cbor::Value::array({cbor::Value::map({{text_key("uid"), cbor::Value::bytes(uid)},
                                                     {text_key("privkey"), cbor::Value::boolean(true)}})});
      }
      if (op == "identity.update") proof = cbor::encode(*args.as_array().at(1).find("proof")).value();
      return cbor::Value::boolean(true);
    };
  }
};

cbor::Value paths(const char* path, cbor::Value operand) {
  return cbor::Value::map({{cbor::Value::text(path), std::move(operand)}});
}

// An update naming one operator twice: the store applies both, the core's
// proof reads only the first.
TEST(SignerListEditForms, AnOperatorNamedTwiceIsReadAlikeByStoreAndCore) {
  const Keys phone(1), tablet(2), extra(3);
  const cbor::Value by_id = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}});
  struct Row {
    const char* name;
    cbor::Value update;
  };
  const std::vector<Row> rows{
      {"$push named twice, the list's second",
       cbor::Value::map({{cbor::Value::text("$push"), paths("hosts", cbor::Value::text("h"))},
                         {cbor::Value::text("$push"), paths("signers", extra.listing())}})},
      {"$pull named twice, the list's second",
       cbor::Value::map({{cbor::Value::text("$pull"), paths("hosts", cbor::Value::map({}))},
                         {cbor::Value::text("$pull"), paths("signers", by_id)}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IdentityLog log(1000, {phone.listing()});
    log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, phone));
    log.offer(signed_as_core(log.edit(3000, 1, row.update), log.uid, 3000, phone));

    ProofCore core{log.uid, {}};
    MirrorEnv env;
    env.core = core.call();
    env.store = log.store.get();
    SignerProofPusher().run(env);
    ASSERT_FALSE(core.proof.empty());
    const std::set<Bytes> listed = log.listed();
    for (const Keys* keys : {&phone, &tablet, &extra}) {
      const velk_proof_verdict verdict = velk_prove_signer(log.uid.data(), keys->key.public_key, core.proof).verdict;
      EXPECT_EQ(verdict == velk_proof_verdict::proven, listed.contains(keys->id()))
          << "key " << int(keys->key.public_key[0]) << " listed " << listed.contains(keys->id())
          << ": the core's verdict " << velk_proof_refusal(verdict);
    }
  }
}

// An identity never ends without a signer: edits of the list by its one
// listed signer that would leave none.
TEST(SignerListEditForms, NoEditLeavesTheIdentityWithoutASigner) {
  struct Row {
    const char* name;
    cbor::Value update;
  };
  const std::vector<Row> rows{
      {"$pull matching every listing", signers_op("$pull", cbor::Value::map({}))},
      {"$unset of the list", signers_op("$unset", cbor::Value::text(""))},
      {"$set of an empty list", signers_op("$set", cbor::Value::array({}))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IdentityLog log(1000, {signer_element(1), signer_element(2)});
    log.offer(log.edit(2000, 1, row.update));
    EXPECT_FALSE(current_signers(log).empty()) << "no signer left";
    EXPECT_FALSE(log.listed().empty()) << "the document lists no signer";
  }
}

// A legacy removal by $pull that names an id with another key: the store
// pulls nothing (both fields must match), but the id reads as removed.
TEST(SignerListEditForms, APullOfAnIdUnderAnotherKeyRemovesNobody) {
  const IdentityLog log(1000, {signer_element(1), signer_element(2)});
  const auto tablet_writes = log.edit(1500, 2, retitle("Tablet's"));
  log.take(tablet_writes);
  const cbor::Value mismatched = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(signer_id(2))},
                                                   {cbor::Value::text("pubkey"), cbor::Value::bytes(signer_key(1))}});
  log.offer(log.edit(2000, 1, signers_op("$pull", mismatched)));
  EXPECT_EQ(current_signers(log), signer_ids({1, 2}));
  EXPECT_EQ(log.listed(), signer_ids({1, 2}));
  EXPECT_EQ(log.name(), "Tablet's") << "the tablet's entry lost its standing";
}

}  // namespace
}  // namespace velk::dashboard::testing
