// An identity entry refused because its signer is unknown changes nothing
// of the log: the next entry a listed signer makes is taken as the log's
// last, without the whole log read, however the refused one came (offered
// alone, in a reply, again, or as a copy of a known entry).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "counted_log_reads.h"
#include "identity_log_fixture.h"
#include "keyed_signatures.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

struct RefusedThenNext {
  const IdentityLog log{500, {signer_element(1)}};
  std::shared_ptr<CountedLogReads> counted = std::make_shared<CountedLogReads>(log.store->persistence);

  RefusedThenNext() {
    check_signatures(log);
    log.store->persistence = counted;
    pulled({signed_by(log.edit(1000, 1, retitle("Ann 1")), log.uid, 1)});
  }
  // An entry of signer 12, whom the log never listed.
  document::SyncItem by_stranger() const { return signed_by(log.edit(1002, 12, retitle("stranger")), log.uid, 12); }
  document::SyncItem next() const { return signed_by(log.edit(1003, 1, retitle("Ann 3")), log.uid, 1); }
  std::vector<document::PulledEntryOutcome> pulled(const std::vector<document::SyncItem>& reply) const {
    const document::PulledFrom from{Bytes(32, 0xc0), nullptr};
    const auto ahead = document::check_signatures_ahead(*log.store, reply, from);
    return document::inject_pulled_entries(*log.store, log.uid, reply, false, &ahead, from);
  }
};

TEST(RefusedUnknownSignerReads, TheNextEntryOfAListedSignerReadsNoWholeLog) {
  using Kind = document::PulledEntryOutcome::Kind;
  const std::pair<const char*, std::function<void(RefusedThenNext&)>> cases[] = {
      {"offered alone", [](RefusedThenNext& t) {
         auto outcome = document::inject(*t.log.store, t.by_stranger(), t.log.uid);
         ASSERT_TRUE(outcome.ok());
         EXPECT_EQ(outcome->kind, document::InjectOutcome::Kind::UnknownSigner);
       }},
      {"pulled", [](RefusedThenNext& t) { EXPECT_EQ(t.pulled({t.by_stranger()}).at(0).kind, Kind::UnknownSigner); }},
      {"pulled twice", [](RefusedThenNext& t) {
         t.pulled({t.by_stranger()});
         EXPECT_EQ(t.pulled({t.by_stranger()}).at(0).kind, Kind::UnknownSigner);
       }},
      {"a copy of a known entry", [](RefusedThenNext& t) {
         const auto known = signed_by(t.log.edit(1001, 1, retitle("Ann 2")), t.log.uid, 1);
         t.pulled({known});
         auto copy = known;
         copy.signatures = std::vector<document::Signature>{signature_by(t.log.uid, known, signer_id(12), signer_key(12))};
         EXPECT_EQ(t.pulled({copy}).at(0).kind, Kind::UnknownSigner);
       }},
  };
  for (const auto& [name, refuse] : cases) {
    SCOPED_TRACE(name);
    RefusedThenNext t;
    refuse(t);
    const std::size_t before = t.counted->whole_logs;
    EXPECT_EQ(t.pulled({t.next()}).at(0).kind, Kind::Applied);
    EXPECT_EQ(t.counted->whole_logs - before, 0u) << "the next entry read the whole log";
    EXPECT_EQ(t.log.name(), "Ann 3");
  }
  // In one reply with it.
  RefusedThenNext t;
  const std::size_t before = t.counted->whole_logs;
  const auto outcomes = t.pulled({t.by_stranger(), t.next()});
  EXPECT_EQ(outcomes.at(0).kind, Kind::UnknownSigner);
  EXPECT_EQ(outcomes.at(1).kind, Kind::Applied);
  EXPECT_EQ(t.counted->whole_logs - before, 0u) << "the entry after it in the reply read the whole log";
}

}  // namespace
}  // namespace velk::dashboard::testing
