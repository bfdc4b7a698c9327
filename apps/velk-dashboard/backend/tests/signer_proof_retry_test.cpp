// A push whose read of the identity's log fails for a passing reason (ds.db
// busy) hands nothing then; the next push, the log as it was, hands the
// proof of the signers the store lists.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core_signed_edits.h"
#include "flaky_whole_logs.h"
#include "forwarding_persistence.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace signer_proof_retry {

// A core that lists the identity as this device's and keeps every proof it
// is handed.
struct ProofKeepingCore {
  Bytes uid;
  std::vector<Bytes> proofs;
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) -> Result<cbor::Value, std::string> {
      if (op == "identity.list") {
        return own_identity_listed(uid);
      }
      if (op == "identity.update") proofs.push_back(cbor::encode(*args.as_array().at(1).find("proof")).value());
      return cbor::Value::boolean(true);
    };
  }
  // A mirror that pushes to this core from the store of `log`.
  MirrorEnv env_on(const IdentityLog& log) {
    MirrorEnv env;
    env.core = call();
    env.store = log.store.get();
    return env;
  }
};

TEST(SignerProofReads, AProofNotBuiltForAFailedReadIsBuiltAtTheNextPush) {
  Keys ann{1}, tablet{4};
  IdentityLog log{1000, {ann.listing()}};
  const auto flaky = std::make_shared<FlakyWholeLogs>(log.store->persistence);
  log.store->persistence = flaky;
  // Ann adds the tablet, in a log whose answer no one has found yet (taken
  // by an earlier Velk, say).
  log.log_unjudged(signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, ann), 2000);

  ProofKeepingCore core{log.uid, {}};
  const MirrorEnv env = core.env_on(log);
  SignerProofPusher pusher;
  flaky->fail_whole_logs = true;
  pusher.run(env);
  flaky->fail_whole_logs = false;
  ASSERT_TRUE(core.proofs.empty());
  pusher.run(env);
  pusher.run(env);

  ProofKeepingCore fresh{log.uid, {}};
  SignerProofPusher().run(fresh.env_on(log));
  ASSERT_EQ(fresh.proofs.size(), 1u);
  EXPECT_EQ(velk_prove_signer(log.uid.data(), tablet.key.public_key, fresh.proofs.front()).verdict,
            velk_proof_verdict::proven);
  ASSERT_EQ(core.proofs.size(), 1u) << "a read that failed once left the core without the proof until the log changes";
  EXPECT_EQ(core.proofs.front(), fresh.proofs.front());
}

// The same after a removal: the core was handed the proof of the tablet,
// Ann removes it, and the push that reads the removal fails. The core must
// not keep the proof that still proves the removed tablet.
TEST(SignerProofReads, AFailedReadAfterARemovalLeavesNoProofOfTheRemovedSigner) {
  Keys ann{1}, tablet{4};
  IdentityLog log{1000, {ann.listing()}};
  const auto flaky = std::make_shared<FlakyWholeLogs>(log.store->persistence);
  log.store->persistence = flaky;
  log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, ann));

  ProofKeepingCore core{log.uid, {}};
  const MirrorEnv env = core.env_on(log);
  SignerProofPusher pusher;
  pusher.run(env);
  ASSERT_EQ(core.proofs.size(), 1u);
  ASSERT_EQ(velk_prove_signer(log.uid.data(), tablet.key.public_key, core.proofs.back()).verdict,
            velk_proof_verdict::proven);

  const cbor::Value takes_tablet_off =
      signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}}));
  log.log_unjudged(signed_as_core(log.edit(3000, 1, takes_tablet_off), log.uid, 3000, ann), 3000);
  flaky->fail_whole_logs = true;
  pusher.run(env);
  flaky->fail_whole_logs = false;
  pusher.run(env);

  ProofKeepingCore fresh{log.uid, {}};
  SignerProofPusher().run(fresh.env_on(log));
  ASSERT_EQ(fresh.proofs.size(), 1u);
  EXPECT_NE(velk_prove_signer(log.uid.data(), tablet.key.public_key, fresh.proofs.front()).verdict,
            velk_proof_verdict::proven);
  EXPECT_EQ(core.proofs.back(), fresh.proofs.front()) << "the core kept a proof of the removed tablet";
}

// A persistence on which `arrive` runs once, right after a read of new log
// entries: an entry stored while a push reads the log.
class EntryWhileReading final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;
  std::function<void()> arrive;

  R<Log> log_received_since(const Hash& root, std::int64_t since) override {
    return after(inner_->log_received_since(root, since));
  }
  R<Log> log_received_page_of(const std::vector<Hash>& roots, std::int64_t since,
                              const std::optional<std::string>& type, std::size_t limit) override {
    return after(inner_->log_received_page_of(roots, since, type, limit));
  }

 private:
  R<Log> after(R<Log> read) {
    if (arrive) std::exchange(arrive, nullptr)();
    return read;
  }
};

// Ann adds her phone; while the next push reads her log, she removes the
// tablet. The push must not take the log without the removal and the
// store's answer with it for a proof that cannot be built: the core would
// be left without any proof (its requests refused) until a later push.
TEST(SignerProofReads, AnEntryStoredWhileAPushReadsTheLogWithdrawsNoProof) {
  Keys ann{1}, tablet{4}, phone{5};
  IdentityLog log{1000, {ann.listing()}};
  const auto midway = std::make_shared<EntryWhileReading>(log.store->persistence);
  log.store->persistence = midway;
  log.take(signed_as_core(log.edit(2000, 1, signers_op("$push", tablet.listing())), log.uid, 2000, ann));

  ProofKeepingCore core{log.uid, {}};
  const MirrorEnv env = core.env_on(log);
  SignerProofPusher pusher;
  pusher.run(env);
  ASSERT_EQ(core.proofs.size(), 1u);

  log.take(signed_as_core(log.edit(3000, 1, signers_op("$push", phone.listing())), log.uid, 3000, ann));
  const cbor::Value takes_tablet_off =
      signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(tablet.id())}}));
  midway->arrive = [&] { log.take(signed_as_core(log.edit(4000, 1, takes_tablet_off), log.uid, 4000, ann)); };
  pusher.run(env);
  ASSERT_FALSE(midway->arrive) << "the push read no new entries";
  pusher.run(env);

  const Bytes withdrawn = cbor::encode(cbor::Value::null()).value();
  for (const Bytes& handed : core.proofs) EXPECT_NE(handed, withdrawn) << "the core's proof was withdrawn";
  ASSERT_GE(core.proofs.size(), 2u);
  EXPECT_EQ(velk_prove_signer(log.uid.data(), phone.key.public_key, core.proofs.back()).verdict,
            velk_proof_verdict::proven);
  EXPECT_NE(velk_prove_signer(log.uid.data(), tablet.key.public_key, core.proofs.back()).verdict,
            velk_proof_verdict::proven);
}

}  // namespace signer_proof_retry
}  // namespace velk::dashboard::testing
