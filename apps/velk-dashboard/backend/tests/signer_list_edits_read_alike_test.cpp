// The store and the core read an identity's signer list alike: the core
// proves a signer to other cores with the entries the store counted, so an
// edit of the list the store counts and the core reads otherwise (or not at
// all) either makes every proof of the identity fail or proves a key the
// document no longer lists. Each edit below is written by the phone, signed
// as a core signs, after the phone added the tablet; the store may refuse
// it, but whatever it lists afterwards the core's proof proves, and no
// other key.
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

// `item` signed by `by` as the identity, with the edit claim a core makes.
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

// A core that lists the identity as this device's and keeps the last proof.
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

cbor::Value op(const char* name, const char* path, cbor::Value operand) {
  return cbor::Value::map(
      {{cbor::Value::text(name), cbor::Value::map({{cbor::Value::text(path), std::move(operand)}})}});
}

TEST(SignerListEdits, WhatTheStoreListsTheCoresProofProves) {
  const Keys phone(1), tablet(2), extra(3);
  Bytes long_key = extra.pub();
  long_key.resize(64, 7);
  const document::Hash long_hash = document::sha256_digest(long_key);
  const Bytes long_id(long_hash.bytes().begin(), long_hash.bytes().end());
  const cbor::Value text_id_listing = cbor::Value::map(
      {{cbor::Value::text("signerId"), cbor::Value::text(document::hex_encode(extra.id()))},
       {cbor::Value::text("pubkey"), cbor::Value::bytes(extra.pub())}});
  const cbor::Value by_text_id =
      cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::text(document::hex_encode(tablet.id()))}});
  const cbor::Value by_id = cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}});
  struct Row {
    const char* name;
    cbor::Value update;
  };
  const std::vector<Row> rows{
      {"a well-formed addition", op("$push", "signers", extra.listing())},
      {"a well-formed removal", op("$pull", "signers", by_id)},
      {"an id written as hex text", op("$push", "signers", text_id_listing)},
      {"a key of 64 bytes under its hash", op("$push", "signers", listing(long_id, long_key))},
      {"a removal by an id written as hex text", op("$pull", "signers", by_text_id)},
      {"$pullAll of a listing", op("$pullAll", "signers", cbor::Value::array({tablet.listing()}))},
      {"a listing set in place", op("$set", "signers.1", extra.listing())},
      {"a listing set in place, the path written with ':'", op("$set", "signers:1", extra.listing())},
      {"an addition written with '@'", op("@push", "signers", extra.listing())},
      {"a removal written with '@'", op("@pull", "signers", by_id)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const IdentityLog log(1000, {phone.listing()});
    log.take(signed_as_core(log.edit(2000, 1, op("$push", "signers", tablet.listing())), log.uid, 2000, phone));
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
          << "key " << int(keys->key.public_key[0]) << ": the core's verdict " << velk_proof_refusal(verdict);
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
