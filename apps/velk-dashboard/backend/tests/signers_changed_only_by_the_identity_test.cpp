// Only the identity itself changes who signs for it. Write rules opened to
// any writer (by a signer of the identity, in good standing) let another
// identity edit the document's other fields, never its signer list: such an
// entry is refused when a peer offers it, and one a device logged before
// this rule counts nowhere.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

TEST(SignersChangedOnlyByTheIdentity, AnotherIdentitysChangeOfTheSignerListNeverCounts) {
  const Bytes other(32, 0x55);
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"adds its key", add_signer(0x0b)},
      {"removes the tablet", remove_signer(2)},
      {"sets the list to its key alone", signers_op("$set", cbor::Value::array({signer_element(0x0b)}))},
      {"changes the tablet's key",
       cbor::Value::map({{cbor::Value::text("$set"),
                          cbor::Value::map({{cbor::Value::text("signers.1.pubkey"),
                                             cbor::Value::bytes(cbor::ByteString(32, 0xee))}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IdentityLog log(1000, {signer_element(1), signer_element(2)});
    log.take(log.edit(2000, 1, set_write_rules("any")));
    const auto by_other = written_by(log, other, 3000, c.update);
    for (int offer = 0; offer < 2; ++offer) {
      auto outcome = document::inject(*log.store, by_other, log.uid);
      ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      EXPECT_EQ(outcome.value().kind, document::InjectOutcome::Kind::Rejected);
    }
    EXPECT_FALSE(log.store->persistence->get_log_entry(by_other.hash).value());
    EXPECT_EQ(log.listed(), signer_ids({1, 2}));

    // The same write rules let it change another field.
    log.take(written_by(log, other, 3100, retitle("Annie")));
    EXPECT_EQ(log.name(), "Annie");
  }
}

// A log that holds such an entry already (taken by an earlier Velk) replays
// without it.
TEST(SignersChangedOnlyByTheIdentity, OneLoggedBeforeIsPassedOver) {
  IdentityLog log(1000, {signer_element(1), signer_element(2)});
  log.take(log.edit(2000, 1, set_write_rules("any")));
  const auto by_other = written_by(log, Bytes(32, 0x55), 3000, add_signer(0x0b));
  log.log_unjudged(by_other, 3000);
  log.take(log.edit(4000, 1, retitle("Ann B.")));  // replays the whole log

  EXPECT_TRUE(log.history().passed_over.contains(by_other.hash));
  EXPECT_EQ(log.listed(), signer_ids({1, 2}));
  EXPECT_EQ(read_signer_history(log.rendered, log.uid, log.store.get()).current,
            signer_hexes({1, 2}));
}

}  // namespace
}  // namespace velk::dashboard::testing
