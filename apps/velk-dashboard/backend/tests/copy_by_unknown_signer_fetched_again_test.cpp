// A copy of an identity entry this device holds, carrying a signature of a
// signer its history never listed, waits for the identity's document: it is
// fetched again when that document changes, not at every offer. Were it
// fetched again each time, a peer holding such a copy would have this
// device start its cursors over at every pull run, for good.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "identity_log_fixture.h"
#include "keyed_signatures.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

TEST(CopyByUnknownSigner, IsNotFetchedAgainAtEveryOffer) {
  for (const bool checked_ahead : {false, true}) {
    SCOPED_TRACE(checked_ahead ? "signatures checked ahead, as the puller does" : "signatures checked with the reply");
    const IdentityLog log(500, {signer_element(1)});
    check_signatures(log);
    const auto adds_laptop = signed_by(log.edit(1000, 1, add_signer(3)), log.uid, 1);
    document::SyncItem copy = adds_laptop;
    copy.signatures =
        std::vector<document::Signature>{signature_by(log.uid, adds_laptop, signer_id(12), signer_key(12))};
    const auto take = [&](const document::SyncItem& item, const Bytes& peer) {
      const std::vector<document::SyncItem> reply{item};
      const document::PulledFrom from{peer, nullptr};
      const auto ahead = document::check_signatures_ahead(*log.store, reply, from);
      return document::inject_pulled_entries(*log.store, log.uid, reply, false, checked_ahead ? &ahead : nullptr, from);
    };
    ASSERT_EQ(take(adds_laptop, log.uid).at(0).kind, document::PulledEntryOutcome::Kind::Applied);
    const Bytes relay(32, 0xc0);
    // Each offer comes once the clock has passed the entry's receipt: a
    // check made in the same millisecond could not tell which came first.
    const std::int64_t received = log.store->persistence->get_log_entry(adds_laptop.hash).value()->received_at;
    for (int offer = 1; offer <= 3; ++offer) {
      SCOPED_TRACE("offer " + std::to_string(offer));
      while (static_cast<std::int64_t>(document::now_millis()) <= received) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      take(copy, relay);
      const auto wanted = log.store->persistence->refetch_wanted();
      ASSERT_TRUE(wanted.ok());
      EXPECT_TRUE(wanted->entries.empty()) << wanted->entries.size() << " entries to fetch again";
      ASSERT_TRUE(log.store->persistence->forget_refetch(wanted->through).ok());
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
