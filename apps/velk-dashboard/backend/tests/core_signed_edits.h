// Signer keys as a core makes them, their edits of an identity signed as a
// core signs them, and a core that keeps the signer proof the store pushes:
// for the tests that the store and the core read a signer list alike.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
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
inline document::SyncItem signed_as_core(document::SyncItem item, const Bytes& uid, std::int64_t time, const Keys& by) {
  const Bytes claim = cbor::encode(cbor::Value::map({{cbor::Value::text("intent"), cbor::Value::text("edit")},
                                                     {cbor::Value::text("root"), cbor::Value::bytes(uid)},
                                                     {cbor::Value::text("time"), cbor::Value::integer(time)}}))
                          .value();
  Bytes sign(64);
  velk_sign_document(by.key, item.hash.bytes().data(), 32, claim.data(), claim.size(), sign.data());
  item.signatures = std::vector<document::Signature>{{uid, "ed25519", sign, by.id(), claim}};
  return item;
}

// What a core answers "identity.list" with: one identity, this device's.
inline cbor::Value own_identity_listed(const Bytes& uid) {
  return cbor::Value::array({cbor::Value::map(
      {{text_key("uid"), cbor::Value::bytes(uid)}, {text_key("privkey"), cbor::Value::boolean(true)}})});
}

// A core that lists the identity as this device's and keeps the last proof;
// none once it is withdrawn (handed null).
struct ProofCore {
  Bytes uid;
  Bytes proof;
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) -> Result<cbor::Value, std::string> {
      if (op == "identity.list") {
        return own_identity_listed(uid);
      }
      if (op == "identity.update") {
        const cbor::Value* given = args.as_array().at(1).find("proof");
        proof = given->is_null() ? Bytes{} : cbor::encode(*given).value();
      }
      return cbor::Value::boolean(true);
    };
  }
};

// The proof the store pushes to a core that lists `uid` (the log's own when
// empty) as this device's identity; empty when none is pushed.
inline Bytes pushed_proof(const IdentityLog& log, const Bytes& uid = {}) {
  ProofCore core{uid.empty() ? log.uid : uid, {}};
  MirrorEnv env;
  env.core = core.call();
  env.store = log.store.get();
  SignerProofPusher().run(env);
  return core.proof;
}

// The phone adds the tablet, then offers `update` of the signer list, both
// signed as its core signs; whatever the store lists afterwards the proof it
// pushes to the core proves, and no other of the three keys.
inline void expect_the_proof_proves_what_is_listed(const cbor::Value& update, const Keys& phone, const Keys& tablet,
                                                   const Keys& extra) {
  const IdentityLog log(1000, {phone.listing()});
  log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, phone));
  log.offer(signed_as_core(log.edit(3000, 1, update), log.uid, 3000, phone));

  const Bytes proof = pushed_proof(log);
  ASSERT_FALSE(proof.empty());
  const std::set<Bytes> listed = log.listed();
  for (const Keys* keys : {&phone, &tablet, &extra}) {
    const velk_proof_verdict verdict = velk_prove_signer(log.uid.data(), keys->key.public_key, proof).verdict;
    EXPECT_EQ(verdict == velk_proof_verdict::proven, listed.contains(keys->id()))
        << "key " << int(keys->key.public_key[0]) << " listed " << listed.contains(keys->id())
        << ": the core's verdict " << velk_proof_refusal(verdict);
  }
}

}  // namespace velk::dashboard::testing
