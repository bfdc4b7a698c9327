// The phone's removal of the laptop stays the phone's when the laptop's
// thief signs a copy of it too: a device keeps the valid signatures of
// every copy of an entry, so one that joined the thief's copy to the
// phone's holds the removal signed by both. It still passes over what the
// laptop wrote before it; signed by the signer it removes as well, it is no
// signer's removal of itself.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// The phone (01) adds the laptop (03) at 1000; the laptop adds 09 at 1500;
// the phone removes the laptop at 4000, keeping nothing. The device holds
// the removal with the laptop's signature beside the phone's, from one copy
// or from two.
TEST(RemovalCosignedByTheRemovedSigner, StillPassesOverTheRemovedSignersEntries) {
  for (const bool two_copies : {false, true}) {
    SCOPED_TRACE(two_copies ? "the phone's copy, then the laptop's" : "one copy signed by both");
    const IdentityLog log(500, {signer_element(1)});
    log.take(log.edit(1000, 1, add_signer(3)));
    const auto adds_09 = log.edit(1500, 3, add_signer(9));
    log.take(adds_09);
    auto removal = log.edit(4000, 1, remove_signer(3),
                            {{kRemovedSigners, cbor::Value::array({cbor::Value::bytes(signer_id(3))})},
                             {kKeptEntries, cbor::Value::array({})}});
    auto by_laptop = removal;
    by_laptop.signatures = std::vector<document::Signature>{signature_of(log, 3)};
    if (two_copies) {
      log.take(removal);
      const std::vector<document::SyncItem> reply{by_laptop};
      const auto joined = document::inject_pulled_entries(*log.store, log.uid, reply, false);
      ASSERT_EQ(joined.at(0).kind, document::PulledEntryOutcome::Kind::Applied);
    } else {
      removal.signatures->push_back(signature_of(log, 3));
      log.take(removal);
    }
    EXPECT_FALSE(log.listed().contains(signer_id(9))) << "the laptop's addition of 09 counts";
    const SignersFromLog history = log.history();
    EXPECT_TRUE(history.passed_over.contains(adds_09.hash));
    EXPECT_FALSE(history.signers.contains(signer_id(9)) && history.signers.at(signer_id(9)).current);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
