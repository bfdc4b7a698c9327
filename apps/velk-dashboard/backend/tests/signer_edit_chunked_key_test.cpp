// A signer edit whose operator, path or "update" key is a chunked text. The
// store's decoder joins the chunks and reads a change of the signer list;
// the core's proof reader cannot read a chunked key and sees no change at
// all. Rule: the store refuses as malformed every signer edit the proof
// would read otherwise ("no chunked strings"), so whatever it lists the
// proof it pushes proves, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "identity_log_fixture.h"
#include "velk/core/identity/signer_proof.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing::chunked_signer_key {

// `item` with the first definite text `name` written as a chunked text of
// two chunks (the same text to a decoder that joins chunks), signed again
// by `by` as its core signs.
document::SyncItem with_chunked_key(const IdentityLog& log, document::SyncItem item, const std::string& name,
                                    std::int64_t time, const Keys& by) {
  Bytes definite{static_cast<std::uint8_t>(0x60 + name.size())};
  definite.insert(definite.end(), name.begin(), name.end());
  const std::size_t half = name.size() / 2;
  Bytes chunked{0x7f, static_cast<std::uint8_t>(0x60 + half)};
  chunked.insert(chunked.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(half));
  chunked.push_back(static_cast<std::uint8_t>(0x60 + name.size() - half));
  chunked.insert(chunked.end(), name.begin() + static_cast<std::ptrdiff_t>(half), name.end());
  chunked.push_back(0xff);
  auto at = std::search(item.data.begin(), item.data.end(), definite.begin(), definite.end());
  EXPECT_NE(at, item.data.end()) << name;
  at = item.data.erase(at, at + static_cast<std::ptrdiff_t>(definite.size()));
  item.data.insert(at, chunked.begin(), chunked.end());
  item.hash = document::sha256_digest(item.data);
  return signed_as_core(std::move(item), log.uid, time, by);
}

TEST(SignerEditChunkedKey, WhatTheStoreListsTheProofProves) {
  const Keys phone(1), tablet(2), laptop(3);
  struct Row {
    const char* what;
    bool adds_laptop;  // else pulls the tablet
    const char* chunked;
  };
  const std::vector<Row> rows{
      {"$push of the laptop, the operator chunked", true, "$push"},
      {"$push of the laptop, the path \"signers\" chunked", true, "signers"},
      {"$push of the laptop, the envelope's \"update\" chunked", true, "update"},
      {"$pull of the tablet by id, the path \"signers\" chunked", false, "signers"},
      {"$pull of the tablet by id, the operator chunked", false, "$pull"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const IdentityLog log(1000, {phone.listing()});
    log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, phone));
    const cbor::Value update =
        row.adds_laptop ? signers_op("$push", laptop.listing())
                        : signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}}));
    log.offer(with_chunked_key(log, log.edit(3000, 1, update), row.chunked, 3000, phone));

    ProofCore core{log.uid, {}};
    MirrorEnv env;
    env.core = core.call();
    env.store = log.store.get();
    SignerProofPusher().run(env);
    ASSERT_FALSE(core.proof.empty()) << "no proof pushed";
    const std::set<Bytes> listed = log.listed();
    for (const Keys* keys : {&phone, &tablet, &laptop}) {
      const velk_proof_verdict verdict = velk_prove_signer(log.uid.data(), keys->key.public_key, core.proof).verdict;
      EXPECT_EQ(verdict == velk_proof_verdict::proven, listed.contains(keys->id()))
          << "key " << int(keys->key.public_key[0]) << " listed by the store " << listed.contains(keys->id())
          << ", the core's verdict: " << velk_proof_refusal(verdict);
    }
  }
}

// Once the store lists a signer the proof never made one (a chunked $push
// above), a signer edit that signer makes fails the core's replay of the
// whole history: no proof is pushed again, for any device of the identity.
TEST(SignerEditChunkedKey, ASignerOnlyTheStoreListsStopsEveryLaterProof) {
  const Keys phone(1), laptop(3), newest(4);
  const IdentityLog log(1000, {phone.listing()});
  log.offer(with_chunked_key(log, log.edit(2000, 1, signers_op("$push", laptop.listing())), "signers", 2000, phone));
  log.offer(signed_as_core(log.edit(3000, 1, signers_op("$push", newest.listing())), log.uid, 3000, laptop));
  const std::set<Bytes> listed = log.listed();

  ProofCore core{log.uid, {}};
  MirrorEnv env;
  env.core = core.call();
  env.store = log.store.get();
  SignerProofPusher().run(env);
  if (listed.contains(newest.id())) {
    ASSERT_FALSE(core.proof.empty()) << "the store lists the newest device, and no proof of it is pushed";
    EXPECT_EQ(velk_prove_signer(log.uid.data(), newest.key.public_key, core.proof).verdict, velk_proof_verdict::proven);
  }
}

}  // namespace velk::dashboard::testing::chunked_signer_key
