#include "velk/dashboard/listener_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <thread>

#include "cbor_text.h"
#include "fake_core.h"
#include "identity_log_fixture.h"
#include "rendered_fixture.h"
#include "velk/cbor/codec.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/document.h"

namespace velk::dashboard::testing {
namespace {

using namespace std::chrono_literals;

cbor::Value signal_item(std::vector<cbor::Value> items) { return cbor::Value::array(std::move(items)); }

struct ListenerRig {
  std::shared_ptr<FakeCoreSink> sink = std::make_shared<FakeCoreSink>();
  std::shared_ptr<sdk::RpcClient> client = sdk::RpcClient::create(sink);
  std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>(true);
  std::atomic<bool> running{true};
  std::atomic<int> mirror_runs{0};
  std::atomic<bool> stream_open{false};  // set by the test as it sends the core's "ok"
  std::atomic<int> runs_since_open{0};
  RenderedDb rendered = open_test_rendered();

  SharedContext context() {
    DashboardContext ctx;
    ctx.rendered = rendered;
    ctx.services = services;
    ctx.mirror.run_mirror = [this](const DashboardContext&) {
      if (stream_open) ++runs_since_open;
      ++mirror_runs;
    };
    return std::make_shared<const DashboardContext>(std::move(ctx));
  }
  ListenerControl control() { return ListenerControl{clock, [this] { return running.load(); }}; }
  app_base::SharedAppServices services;  // the verify responder reads the store's log
  void stop(std::thread& thread) {
    running = false;
    client->drop_pending();
    thread.join();
  }
  // Waits until `runs` mirror passes have been made.
  bool runs_reach(int runs) {
    for (int i = 0; i < 30000 && mirror_runs < runs; ++i) std::this_thread::sleep_for(2ms);
    return mirror_runs == runs;
  }
};

TEST(ContactRefreshTest, MirrorsOnIdentitySignalsAndSubscribesAgainAfterTheLinkReturns) {
  ListenerRig rig;
  std::thread thread([&] { run_contact_refresh(rig.context(), rig.client, rig.control()); });
  auto sub = rig.sink->next("signals");
  ASSERT_TRUE(sub);
  // What changes before the stream is open is signalled to nobody: the
  // first pass comes once the core says "ok".
  rig.stream_open = true;
  rig.client->dispatch_frame(reply_frame("sig", *sub, signal_item({t("ok")})));
  EXPECT_TRUE(rig.runs_reach(1));
  EXPECT_EQ(rig.runs_since_open.load(), 1);

  for (auto item : {signal_item({t("identities")}), signal_item({t("Identity")}), signal_item({t("identity")}),
                    signal_item({t("contactRequest"), cbor::Value::integer(1)})}) {
    rig.client->dispatch_frame(reply_frame("sig", *sub, item));
  }
  EXPECT_TRUE(rig.runs_reach(3));

  // The link goes: the stream ends and subscribing fails for a while.
  rig.sink->down = true;
  rig.client->drop_pending();
  // The third refusal comes before the wait that follows it begins.
  for (int i = 0; i < 30000 && (rig.sink->refused < 3 || rig.clock->slept() < std::chrono::seconds(1 + 2 + 4)); ++i) {
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_GE(rig.sink->refused.load(), 3);
  EXPECT_GE(rig.clock->slept(), std::chrono::seconds(1 + 2 + 4));
  rig.sink->down = false;

  auto again = rig.sink->next("signals");
  ASSERT_TRUE(again);
  rig.client->dispatch_frame(reply_frame("sig", *again, signal_item({t("ok")})));
  EXPECT_TRUE(rig.runs_reach(4));  // one pass for what was missed
  rig.client->dispatch_frame(reply_frame("sig", *again, signal_item({t("identity")})));
  EXPECT_TRUE(rig.runs_reach(5));
  rig.stop(thread);
}

cbor::Value verify_item(const Bytes& uid, cbor::Value id, const char* signer, std::optional<cbor::Value> claim) {
  cbor::Map m;
  m.emplace_back(t("id"), std::move(id));
  m.emplace_back(t("uid"), cbor::Value::bytes(uid));
  m.emplace_back(t("hash"), cbor::Value::bytes(cbor::ByteString(32, 3)));
  m.emplace_back(t("sign"), cbor::Value::bytes(cbor::ByteString(64, 4)));
  m.emplace_back(t("signerId"), cbor::Value::bytes(signer_id(static_cast<std::uint8_t>(signer[1] - '0'))));
  if (claim) m.emplace_back(t("claim"), std::move(*claim));
  return signal_item({t("identity.verify.request"), cbor::Value::map(std::move(m))});
}

TEST(IdentityVerifyTest, CurrentSignersAreCheckedRemovedOnesAreNotValidUnknownOnesHaveNoKey) {
  // Signer 01 current, signer 02 removed at 5.
  IdentityLog log(1, {signer_element(1), signer_element(2)});
  log.take(log.edit(5, 1, remove_signer(2)));
  ListenerRig rig;
  rig.services = log.services;
  rig.rendered = log.rendered;
  auto ctx = rig.context();
  std::thread thread([&] { run_identity_verify(ctx, rig.client, rig.control()); });
  auto sub = rig.sink->next("signals");
  ASSERT_TRUE(sub);

  // A request without a claim is answered; the claim is then empty.
  rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, cbor::Value::integer(7), "01", std::nullopt)));
  auto raw = rig.sink->next("identity.verifyRaw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw->find("args"), cbor::Value::array({cbor::Value::bytes(signer_key(1)),
                                                    cbor::Value::bytes(cbor::ByteString(32, 3)),
                                                    cbor::Value::bytes(cbor::ByteString(64, 4)),
                                                    cbor::Value::bytes({})}));
  rig.client->dispatch_frame(reply_frame("ack", *raw, cbor::Value::boolean(true)));
  auto answer = rig.sink->next("identity.verify.response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer->find("args"), cbor::Value::array({cbor::Value::integer(7), cbor::Value::boolean(true)}));
  rig.client->dispatch_frame(reply_frame("ack", *answer, cbor::Value::boolean(true)));

  rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, cbor::Value::integer(8), "02", cbor::Value::bytes({1}))));
  answer = rig.sink->next("identity.verify.response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer->find("args"), cbor::Value::array({cbor::Value::integer(8), cbor::Value::boolean(false)}));
  rig.client->dispatch_frame(reply_frame("ack", *answer, cbor::Value::boolean(true)));

  rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, cbor::Value::integer(9), "03", std::nullopt)));
  answer = rig.sink->next("identity.verify.response");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer->find("args"), cbor::Value::array({cbor::Value::integer(9), cbor::Value()}));
  rig.client->dispatch_frame(reply_frame("ack", *answer, cbor::Value::boolean(true)));

  // Malformed requests get no answer at all.
  rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, t("7"), "01", std::nullopt)));
  rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, cbor::Value::integer(10), "01", t("claim"))));
  EXPECT_FALSE(rig.sink->next("identity.verify.response", 100ms));
  EXPECT_FALSE(rig.sink->next("identity.verifyRaw", 10ms));
  rig.stop(thread);
}

// The signers the backend answers the core for: those its identity
// document names, current or removed; a null from the core for them means
// no check was made.
TEST(IdentityVerifyTest, TheSignersTheBackendKnowsAreTheDocumentsCurrentAndRemovedOnes) {
  IdentityLog log(1, {signer_element(1), signer_element(2)});
  log.take(log.edit(5, 1, remove_signer(2)));
  ListenerRig rig;
  rig.services = log.services;
  rig.rendered = log.rendered;
  const auto ctx = rig.context();
  EXPECT_TRUE(knows_signer(*ctx, log.uid, signer_id(1)));
  EXPECT_TRUE(knows_signer(*ctx, log.uid, signer_id(2)));
  EXPECT_FALSE(knows_signer(*ctx, log.uid, signer_id(3)));
  EXPECT_FALSE(knows_signer(*ctx, Bytes(32, 0x77), signer_id(1)));  // an identity this backend does not hold
}

// A claim as the document store signs it: {intent, root, time}.
cbor::Value claim_at(std::int64_t time) {
  auto claim = document::signing_payload(document::Intent::edit(document::Hash{}, time));
  EXPECT_TRUE(claim.ok());
  return cbor::Value::bytes(claim.ok() ? claim.value() : Bytes{});
}

// A claim {intent, root, time} with `time` as given, which may lie outside
// what the store would write.
cbor::Value claim_with_time(cbor::Value time) {
  cbor::Map m;
  m.emplace_back(t("intent"), t("edit"));
  m.emplace_back(t("root"), cbor::Value::bytes(cbor::ByteString(32, 0)));
  m.emplace_back(t("time"), std::move(time));
  auto bytes = cbor::encode(cbor::Value::map(std::move(m)));
  EXPECT_TRUE(bytes.ok());
  return cbor::Value::bytes(bytes.ok() ? bytes.value() : Bytes{});
}

// A removed signer's key stays in its archived row: a signature it made
// before the edit that removed it is checked with that key, a later one is
// refused. A claim must carry a time above 0: one without, or with 0, a
// negative or an out-of-range time, counts as made after the removal (a
// removed device would otherwise leave the time out to pass). Signer 02 was
// removed at 5; signer 04 was removed at 5, added back at 6 and removed
// again at 8.
TEST(IdentityVerifyTest, ARemovedSignersSignatureCountsOnlyWhenMadeBeforeItsRemoval) {
  IdentityLog log(1, {signer_element(1), signer_element(2)});
  for (auto& entry : {log.edit(2, 1, add_signer(4)), log.edit(5, 1, remove_signer(2)),
                      log.edit(5, 1, remove_signer(4)), log.edit(6, 1, add_signer(4)),
                      log.edit(8, 1, remove_signer(4))}) {
    log.take(entry);
  }
  ListenerRig rig;
  rig.services = log.services;
  rig.rendered = log.rendered;
  auto ctx = rig.context();
  std::thread thread([&] { run_identity_verify(ctx, rig.client, rig.control()); });
  auto sub = rig.sink->next("signals");
  ASSERT_TRUE(sub);

  struct Case {
    const char* what;
    const char* signer;
    std::optional<cbor::Value> claim;
    std::optional<cbor::Value> core_says;  // the answer to identity.verifyRaw; none: not asked
    cbor::Value answer;
  };
  const cbor::Value failed = cbor::Value::text("error");  // identity.verifyRaw fails
  const std::vector<Case> cases = {
      {"made before the removal", "02", claim_at(4), cbor::Value::boolean(true), cbor::Value::boolean(true)},
      {"made before, not valid", "02", claim_at(4), cbor::Value::boolean(false), cbor::Value::boolean(false)},
      {"made before, not checked", "02", claim_at(4), failed, cbor::Value()},
      {"made at 1, the earliest time that counts", "02", claim_at(1), cbor::Value::boolean(true), cbor::Value::boolean(true)},
      {"made at the removal", "02", claim_at(5), std::nullopt, cbor::Value::boolean(false)},
      {"time 0, as for an envelope without time", "02", claim_at(0), std::nullopt, cbor::Value::boolean(false)},
      {"a negative time", "02", claim_at(-1), std::nullopt, cbor::Value::boolean(false)},
      {"the lowest time", "02", claim_at(std::numeric_limits<std::int64_t>::min()), std::nullopt,
       cbor::Value::boolean(false)},
      {"a time above 2^63", "02", claim_with_time(cbor::Value::integer(cbor::Integer(1) << 63)), std::nullopt,
       cbor::Value::boolean(false)},
      {"a time that is not an integer", "02", claim_with_time(t("4")), std::nullopt, cbor::Value::boolean(false)},
      {"made after the removal", "02", claim_at(9), std::nullopt, cbor::Value::boolean(false)},
      {"no claim, so no time", "02", std::nullopt, std::nullopt, cbor::Value::boolean(false)},
      {"a claim without time", "02", cbor::Value::bytes({0xa0}), std::nullopt, cbor::Value::boolean(false)},
      {"between two removals", "04", claim_at(7), cbor::Value::boolean(true), cbor::Value::boolean(true)},
      {"after the last removal", "04", claim_at(8), std::nullopt, cbor::Value::boolean(false)},
  };
  std::int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, cbor::Value::integer(++id), c.signer, c.claim)));
    if (c.core_says) {
      auto raw = rig.sink->next("identity.verifyRaw");
      ASSERT_TRUE(raw);
      const cbor::Value& key = raw->find("args")->as_array()[0];
      EXPECT_EQ(key, cbor::Value::bytes(signer_key(static_cast<std::uint8_t>(c.signer[1] - '0'))));
      if (*c.core_says == failed) {
        rig.client->dispatch_frame(reply_frame("err", *raw, cbor::Value::map({{t("code"), cbor::Value::integer(500)},
                                                                               {t("msg"), t("down")}})));
      } else {
        rig.client->dispatch_frame(reply_frame("ack", *raw, *c.core_says));
      }
    }
    auto answer = rig.sink->next("identity.verify.response");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer->find("args"), cbor::Value::array({cbor::Value::integer(id), c.answer}));
    rig.client->dispatch_frame(reply_frame("ack", *answer, cbor::Value::boolean(true)));
  }
  EXPECT_FALSE(rig.sink->next("identity.verifyRaw", 10ms));
  rig.stop(thread);
}

// The removal counts from the time its own entry signed, read from the log:
// a retitle made after it, or an entry the removed device dated far ahead
// before it was removed (and which the removal kept), moves it on no
// device, whatever order the entries arrive in.
TEST(IdentityVerifyTest, ARemovalCountsFromTheTimeItsEntrySignedInAnyArrivalOrder) {
  std::array<int, 3> order{0, 1, 2};
  do {
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    const document::SyncItem planted = log.edit(9'000'000'000'000, 2, retitle("B was here"));
    const document::SyncItem entries[3] = {
        log.edit(2000, 1, remove_signer(2),
                 {{kKeptEntries, cbor::Value::array({cbor::Value::bytes(
                                     Bytes(planted.hash.bytes().begin(), planted.hash.bytes().end()))})}}),
        log.edit(3000, 1, retitle("Ann 2")), planted};
    std::string arrival;
    for (int i : order) {
      arrival += std::to_string(i);
      log.take(entries[i]);
    }
    SCOPED_TRACE("arrival order " + arrival);
    ListenerRig rig;
    rig.services = log.services;
    rig.rendered = log.rendered;
    auto ctx = rig.context();
    std::thread thread([&] { run_identity_verify(ctx, rig.client, rig.control()); });
    auto sub = rig.sink->next("signals");
    ASSERT_TRUE(sub);
    std::int64_t id = 0;
    for (std::int64_t made : {1999, 2000, 2500, 3500}) {
      SCOPED_TRACE(made);
      rig.client->dispatch_frame(reply_frame("sig", *sub, verify_item(log.uid, cbor::Value::integer(++id), "02",
                                                                     claim_at(made))));
      if (made < 2000) {
        auto raw = rig.sink->next("identity.verifyRaw");
        ASSERT_TRUE(raw);
        rig.client->dispatch_frame(reply_frame("ack", *raw, cbor::Value::boolean(true)));
      }
      auto answer = rig.sink->next("identity.verify.response");
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer->find("args"), cbor::Value::array({cbor::Value::integer(id), cbor::Value::boolean(made < 2000)}));
      rig.client->dispatch_frame(reply_frame("ack", *answer, cbor::Value::boolean(true)));
    }
    EXPECT_FALSE(rig.sink->next("identity.verifyRaw", 10ms));
    rig.stop(thread);
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace velk::dashboard::testing
