// The signer proof costs what changed: a push with the identity's log as it
// was reads none of it, a change reads what changed and the entries the
// proof is built from, never the whole log (a removed device's large
// entries, relayed by a contact, among it). Whatever came in between, the
// proof handed equals the one a program started afresh hands.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core_signed_edits.h"
#include "counted_log_reads.h"
#include "identity_log_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/core_mirror.h"
#include "velk/dashboard/signer_proof_push.h"

namespace velk::dashboard::testing {
namespace {

cbor::Value pull(const Keys& k) {
  return signers_op("$pull", cbor::Value::map({{cbor::Value::text("signerId"), cbor::Value::bytes(k.id())}}));
}

// A core that lists the identity as this device's, keeps every proof it is
// handed, and refuses the next `refusals` of them.
struct CountingCore {
  Bytes uid;
  std::vector<Bytes> proofs;
  int refusals = 0;
  CoreCall call() {
    return [this](const std::string& op, cbor::Value args) -> Result<cbor::Value, std::string> {
      if (op == "identity.list") {
        return own_identity_listed(uid);
      }
      if (op == "identity.update") {
        if (refusals > 0) {
          --refusals;
          return err(std::string("Failed to save identity"));
        }
        proofs.push_back(cbor::encode(*args.as_array().at(1).find("proof")).value());
      }
      return cbor::Value::boolean(true);
    };
  }
};

// Ann's identity: she adds the phone, then removes it; the removed phone's
// entries, each renaming the identity with 20,000 bytes, come relayed after
// it and stay in the log, passed over.
struct AnnsIdentity {
  Keys ann{1}, phone{2}, tablet{4}, laptop{5};
  IdentityLog log{1000, {ann.listing()}};
  std::shared_ptr<CountedLogReads> reads;

  document::SyncItem by(std::int64_t time, const Keys& signer, cbor::Value update) const {
    return signed_as_core(log.edit(time, 1, std::move(update)), log.uid, time, signer);
  }
  explicit AnnsIdentity(int relayed) {
    log.take(by(2000, ann, signers_op("$push", phone.listing())));
    log.take(by(3000, ann, pull(phone)));
    for (int i = 0; i < relayed; ++i) log.offer(by(4000 + i, phone, retitle(std::string(20000, 'a' + i % 26))));
    reads = std::make_shared<CountedLogReads>(log.store->persistence);
    log.store->persistence = reads;
  }
  MirrorEnv env(CountingCore& core) const {
    MirrorEnv e;
    e.core = core.call();
    e.store = log.store.get();
    return e;
  }
};

TEST(SignerProofReads, PushesWithNothingChangedReadNoLogAndAChangeReadsWhatChanged) {
  constexpr int kRelayed = 60;
  AnnsIdentity id(kRelayed);
  ASSERT_EQ(id.log.store->persistence->log_for_root(id.log.root).value().size(), 3u + kRelayed);
  id.reads->whole_logs = 0;
  id.reads->rows = 0;

  CountingCore core{id.log.uid, {}, 1};
  const MirrorEnv env = id.env(core);
  SignerProofPusher pusher;
  pusher.run(env);  // refused
  ASSERT_TRUE(core.proofs.empty());
  const std::size_t first_rows = id.reads->rows;
  pusher.run(env);  // handed again, the log not read again
  ASSERT_EQ(core.proofs.size(), 1u);
  EXPECT_EQ(id.reads->rows, first_rows) << "a refused proof is handed again without reading the log";

  id.reads->whole_logs = 0;
  id.reads->rows = 0;
  for (int pass = 0; pass < 50; ++pass) pusher.run(env);
  EXPECT_EQ(id.reads->whole_logs, 0u);
  EXPECT_EQ(id.reads->rows, 0u) << "log rows read by 50 pushes with nothing changed";
  EXPECT_EQ(core.proofs.size(), 1u);

  // A change of the signer list: read are the entry and what the proof is
  // built from (the genesis and Ann's two signer edits), none of the
  // phone's relayed entries.
  id.log.take(id.by(9000, id.ann, signers_op("$push", id.tablet.listing())));
  id.reads->whole_logs = 0;
  id.reads->rows = 0;
  pusher.run(env);
  EXPECT_EQ(id.reads->whole_logs, 0u);
  EXPECT_LE(id.reads->rows, 1u + 4u) << "log rows read by the push after one change";
  ASSERT_EQ(core.proofs.size(), 2u);
  EXPECT_EQ(velk_prove_signer(id.log.uid.data(), id.tablet.key.public_key, core.proofs.back()).verdict,
            velk_proof_verdict::proven);

  // A rename changes the log and not the proof: read, nothing handed.
  id.log.take(id.by(9100, id.ann, retitle("Ann B")));
  id.reads->rows = 0;
  pusher.run(env);
  EXPECT_LE(id.reads->rows, 1u + 4u);
  EXPECT_EQ(core.proofs.size(), 2u);

  // A program started again hands the same proof once.
  CountingCore again{id.log.uid, {}, 0};
  const MirrorEnv env_again = id.env(again);
  SignerProofPusher restarted;
  restarted.run(env_again);
  restarted.run(env_again);
  ASSERT_EQ(again.proofs.size(), 1u);
  EXPECT_EQ(again.proofs.front(), core.proofs.back());
}

// Steps that change the log in every way a proof reads it; after each, the
// pusher that has run all along holds what a pusher started afresh hands.
TEST(SignerProofReads, TheProofAfterEveryChangeIsTheOneBuiltAfresh) {
  AnnsIdentity id(3);
  const IdentityLog& log = id.log;
  const document::SyncItem adds_tablet = id.by(5000, id.ann, signers_op("$push", id.tablet.listing()));
  const document::SyncItem tablet_adds_laptop = id.by(6000, id.tablet, signers_op("$push", id.laptop.listing()));
  const struct Step {
    const char* what;
    std::function<void()> make;
  } steps[] = {
      {"Ann adds the tablet", [&] { log.take(adds_tablet); }},
      {"the tablet adds the laptop", [&] { log.take(tablet_adds_laptop); }},
      {"a copy of that edit cosigned by Ann",
       [&] {
         document::SyncItem copy = tablet_adds_laptop;
         copy.signatures->push_back(signed_as_core(tablet_adds_laptop, log.uid, 6000, id.ann).signatures->front());
         log.offer(copy);
       }},
      {"a past-dated edit of Ann's renaming the identity", [&] { log.take(id.by(2500, id.ann, retitle("Ann P"))); }},
      {"the removed phone adds a stranger, dated before its removal",
       [&] { log.offer(id.by(2900, id.phone, signers_op("$push", Keys(9).listing()))); }},
      {"the tablet removes the laptop", [&] { log.take(id.by(7000, id.tablet, pull(id.laptop))); }},
      {"the laptop's entry after its removal", [&] { log.offer(id.by(7500, id.laptop, signers_op("$push", Keys(8).listing()))); }},
      {"Ann removes the tablet", [&] { log.take(id.by(8000, id.ann, pull(id.tablet))); }},
      {"Ann adds the phone back", [&] { log.take(id.by(8500, id.ann, signers_op("$push", id.phone.listing()))); }},
  };
  CountingCore core{log.uid, {}, 0};
  SignerProofPusher pusher;
  pusher.run(id.env(core));
  std::size_t handed = core.proofs.size();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.make();
    pusher.run(id.env(core));
    CountingCore fresh{log.uid, {}, 0};
    SignerProofPusher().run(id.env(fresh));
    ASSERT_LE(fresh.proofs.size(), 1u);
    if (fresh.proofs.empty()) {
      EXPECT_EQ(core.proofs.size(), handed) << "handed a proof a fresh start would not";
    } else {
      ASSERT_FALSE(core.proofs.empty());
      EXPECT_EQ(core.proofs.back(), fresh.proofs.front());
    }
    handed = core.proofs.size();
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
