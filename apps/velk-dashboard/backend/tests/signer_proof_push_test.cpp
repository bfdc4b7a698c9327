// The core proves this device's signer to cores that do not know the
// identity with the identity document's genesis and the entries that make
// its signer list what it is: the backend hands them over, those its history
// passes over left out, and a device added and removed again left out too.
#include <gtest/gtest.h>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace {

// A core that lists Ann as an identity of this device and records the
// proofs it is handed.
struct RecordingCore {
  Bytes uid;
  std::vector<cbor::Value> updates;
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) -> Result<cbor::Value, std::string> {
      if (op == "identity.list") {
        return own_identity_listed(uid);
      }
      if (op == "identity.update") updates.push_back(std::move(args));
      return cbor::Value::boolean(true);
    };
  }
};

// The entries of the proof handed for `uid`, as their hashed bytes.
std::vector<Bytes> proof_entries(const cbor::Value& update, const Bytes& uid, Bytes* genesis) {
  std::vector<Bytes> out;
  const cbor::Array& args = update.as_array();
  EXPECT_EQ(args.at(0).as_bytes(), uid);
  const cbor::Value* proof = args.at(1).find("proof");
  EXPECT_NE(proof, nullptr);
  if (proof == nullptr) return out;
  *genesis = proof->find("genesis")->as_bytes();
  for (const cbor::Value& e : proof->find("entries")->as_array()) {
    out.push_back(e.find("entry")->as_bytes());
    EXPECT_TRUE(e.find("signed")->is_array());
  }
  return out;
}

TEST(SignerProofPush, HandsTheGenesisAndTheCountingSignerEntries) {
  const Keys ann(1), phone(2), stranger(3), tablet(4);
  IdentityLog log(1000, {ann.listing()});
  const auto by = [&](std::int64_t time, const Keys& signer, cbor::Value update) {
    return signed_as_core(log.edit(time, 1, std::move(update)), log.uid, time, signer);
  };
  const auto pull = [](const Keys& k) {
    return signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(k.id())}}));
  };
  const document::SyncItem adds_phone = by(2000, ann, signers_op("$push", phone.listing()));
  const document::SyncItem renames = by(3000, ann, retitle("Ann B"));
  const document::SyncItem removes_phone = by(4000, ann, pull(phone));
  // The removed phone's later entry: its history passes it over.
  const document::SyncItem phone_adds = by(5000, phone, signers_op("$push", stranger.listing()));
  for (const auto* item : {&adds_phone, &renames, &removes_phone}) log.take(*item);
  log.offer(phone_adds);

  RecordingCore core{log.uid, {}};
  MirrorEnv env;
  env.core = core.call();
  env.store = log.store.get();
  SignerProofPusher pusher;
  pusher.run(env);

  ASSERT_EQ(core.updates.size(), 1u);
  Bytes genesis;
  std::vector<Bytes> entries = proof_entries(core.updates[0], log.uid, &genesis);
  const document::Hash h = document::sha256_digest(genesis);
  EXPECT_EQ(Bytes(h.bytes().begin(), h.bytes().end()), log.uid);
  // The phone came and went: the genesis alone lists Ann's signers.
  EXPECT_EQ(entries, std::vector<Bytes>{});

  // Handed again only once it changed.
  pusher.run(env);
  EXPECT_EQ(core.updates.size(), 1u);
  const document::SyncItem adds_tablet = by(6000, ann, signers_op("$push", tablet.listing()));
  log.take(adds_tablet);
  pusher.run(env);
  ASSERT_EQ(core.updates.size(), 2u);
  EXPECT_EQ(proof_entries(core.updates[1], log.uid, &genesis),
            (std::vector<Bytes>{adds_tablet.data}));
}

TEST(SignerProofPush, AnIdentityWhoseGenesisIsNotHeldGetsNothing) {
  IdentityLog log(1000, {signer_element(1)});
  RecordingCore core{Bytes(32, 0x5A), {}};
  MirrorEnv env;
  env.core = core.call();
  env.store = log.store.get();
  SignerProofPusher().run(env);
  EXPECT_TRUE(core.updates.empty());
}

}  // namespace
}  // namespace velk::dashboard::testing
