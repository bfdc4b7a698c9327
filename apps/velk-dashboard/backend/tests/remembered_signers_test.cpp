// The signer history is remembered per version of the log so that checking
// many signatures does not replay the identity's log each time. A remembered
// answer must never outlive the log it was read from: a signer removed since
// is refused at its next check, and the same root in another store, whose
// entries other signers signed, is answered from that store's log.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cbor_text.h"
#include "identity_log_fixture.h"
#include "velk/dashboard/listener_threads.h"
#include "velk/dashboard/remembered_signers.h"
#include "velk/document/document.h"

namespace velk::dashboard::testing {
namespace {

// A core that answers every key check "valid" as it is asked.
class ValidKeysCore final : public sdk::FrameSink {
 public:
  std::weak_ptr<sdk::RpcClient> client;
  int checks = 0;
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    const cbor::Value* op = frame.find("op");
    if (op == nullptr || !op->is_text() || op->as_text() != "identity.verifyRaw") return {};
    ++checks;
    if (auto c = client.lock()) {
      c->dispatch_frame(cbor::Value::map({{t("ack"), *frame.find("id")}, {t("data"), cbor::Value::boolean(true)}}));
    }
    return {};
  }
};

// The verify responder's answer for `signer`'s signature on an edit of
// another of the identity's documents dated `made`, on the device of `log`.
cbor::Value answer_for(const IdentityLog& log, std::uint8_t signer, std::int64_t made) {
  auto core = std::make_shared<ValidKeysCore>();
  auto client = sdk::RpcClient::create(core);
  core->client = client;
  DashboardContext ctx;
  ctx.services = log.services;
  ctx.rendered = log.rendered;
  const auto claim = document::signing_payload(document::Intent::edit(document::sha256_digest(Bytes{7}), made));
  const cbor::Value request = cbor::Value::map({{t("id"), cbor::Value::integer(1)},
                                                {t("uid"), cbor::Value::bytes(log.uid)},
                                                {t("hash"), cbor::Value::bytes(cbor::ByteString(32, 3))},
                                                {t("sign"), cbor::Value::bytes(cbor::ByteString(64, 4))},
                                                {t("signerId"), cbor::Value::bytes(signer_id(signer))},
                                                {t("claim"), cbor::Value::bytes(claim.value())}});
  auto answer = verify_request(ctx, *client, cbor::Value::array({t("identity.verify.request"), request}));
  if (!answer) return t("no answer");
  return answer->as_array()[1];
}

// Each check between two changes of the log reads the history the log has
// then: 02 counts, is removed (its signature after the removal refused), is
// added back (counts again from then on).
TEST(RememberedSigners, EveryChangeOfTheLogIsReadAtTheNextCheck) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  EXPECT_EQ(answer_for(log, 2, 5000), cbor::Value::boolean(true));
  EXPECT_EQ(answer_for(log, 2, 5000), cbor::Value::boolean(true));  // the remembered answer

  log.take(log.edit(4000, 1, remove_signer(2), {{kKeptEntries, cbor::Value::array({})}}));
  EXPECT_EQ(answer_for(log, 2, 5000), cbor::Value::boolean(false)) << "a removed signer counted after its removal";
  EXPECT_EQ(answer_for(log, 2, 3000), cbor::Value::boolean(true)) << "its earlier work";

  log.take(log.edit(7000, 1, add_signer(2)));
  EXPECT_EQ(answer_for(log, 2, 8000), cbor::Value::boolean(true)) << "a signer added back counts again";
}

// Two devices hold the same entries, the one after the removal signed by the
// removed signer on one device and by the remover on the other (an entry's
// hash does not cover its signatures): each gets the answer of its own log.
TEST(RememberedSigners, TheSameEntriesSignedByOthersAreAnsweredFromEachLog) {
  IdentityLog by_removed(1000, {signer_element(1), signer_element(2)});
  IdentityLog by_remover(1000, {signer_element(1), signer_element(2)});
  const auto removal = by_removed.edit(2000, 1, remove_signer(2), {{kKeptEntries, cbor::Value::array({})}});
  auto late = by_removed.edit(3000, 2, retitle("the laptop's"));
  by_removed.take(removal);
  by_removed.take(late);
  late.signatures->front().signer_id = signer_id(1);
  by_remover.take(removal);
  by_remover.take(late);

  EXPECT_EQ(answer_for(by_removed, 1, 5000), cbor::Value::boolean(true));
  EXPECT_EQ(answer_for(by_remover, 1, 5000), cbor::Value::boolean(true));
  for (const IdentityLog* log : {&by_removed, &by_remover}) {
    const auto signers = stored_signers(*log->store, log->root);
    ASSERT_TRUE(signers);
    const auto expected = log->history().signers;
    ASSERT_EQ(signers->size(), expected.size());
    for (const auto& [id, fate] : expected) {
      EXPECT_EQ(signers->at(id).current, fate.current);
      EXPECT_EQ(signers->at(id).removed_at, fate.removed_at);
    }
  }
  EXPECT_EQ(by_removed.listed(), signer_ids({1}));
  EXPECT_EQ(by_remover.listed(), signer_ids({1}));
  EXPECT_NE(by_removed.store->persistence->get_document(by_removed.root).value()->doc.get("name")->as_text(),
            by_remover.store->persistence->get_document(by_remover.root).value()->doc.get("name")->as_text())
      << "the removed signer's retitle counted on one device only";
}

}  // namespace
}  // namespace velk::dashboard::testing
