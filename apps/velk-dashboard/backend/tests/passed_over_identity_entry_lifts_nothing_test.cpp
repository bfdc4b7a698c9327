// What a removed signer's late work waits for is a change of its identity's
// document (a device added back). An entry of that document the history
// passes over changes nothing, so it must not lift the refusal: else the
// removed device, whose identity entries every device takes, has sync start
// every cursor over with each entry it writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/hash.h"
#include "velk/document/store_ops/inject.h"

namespace velk::dashboard::testing {
namespace {

// 01 removed 02 at 2000, keeping nothing; 02's late work on another
// document was refused, waiting for Ann's document.
struct RemovedSignersLateWork {
  IdentityLog log{1000, {signer_element(1), signer_element(2)}};
  const document::Hash late_work = document::sha256_digest(Bytes{0x42});

  RemovedSignersLateWork() {
    log.take(log.edit(2000, 1, remove_signer(2), {{kKeptEntries, cbor::Value::array({})}}));
    EXPECT_TRUE(log.store->persistence
                    ->record_refused(
                        document::Refusal{late_work, document::sha256_digest(Bytes{1}), log.root, {}, true, false})
                    .ok());
  }

  // Whether sync was asked to fetch the late work again.
  bool lifted() const {
    const auto wanted = log.store->persistence->refetch_wanted();
    EXPECT_TRUE(wanted.ok());
    return wanted.ok() && std::any_of(wanted->entries.begin(), wanted->entries.end(),
                                      [&](const auto& entry) { return entry.hash == late_work; });
  }
  bool still_refused() const { return log.store->persistence->is_refused(late_work).value(); }

  // Takes `items` as a peer's reply, every one applied.
  void take_as_page(const std::vector<document::SyncItem>& items) const {
    const auto outcomes = document::inject_pulled_entries(*log.store, log.uid, items, false);
    ASSERT_EQ(outcomes.size(), items.size());
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.kind, document::PulledEntryOutcome::Kind::Applied);
  }
};

TEST(PassedOverIdentityEntry, LiftsNoRefusalWaitingForTheIdentity) {
  RemovedSignersLateWork device;
  IdentityLog& log = device.log;

  // 02 then writes an entry of Ann's document; every device takes it, and
  // its replay passes it over.
  const auto passed_over = log.edit(3000, 2, retitle("the laptop's"));
  log.take(passed_over);
  ASSERT_EQ(log.listed(), signer_ids({1}));

  EXPECT_FALSE(device.lifted()) << "an entry the history passes over lifted the refusal of the removed signer's work";
  EXPECT_TRUE(device.still_refused());
}

// The same through a peer's reply, alone and beside an entry that counts:
// only the counted one (01 adding 02 back) lifts the refusal.
TEST(PassedOverIdentityEntry, InAPulledReplyLiftsOnlyBesideAnEntryThatCounts) {
  for (const bool added_back : {false, true}) {
    SCOPED_TRACE(added_back ? "beside 01 adding 02 back" : "alone");
    RemovedSignersLateWork device;
    IdentityLog& log = device.log;
    std::vector<document::SyncItem> page{log.edit(3000, 2, retitle("the laptop's"))};
    if (added_back) page.push_back(log.edit(4000, 1, add_signer(2)));

    device.take_as_page(page);

    EXPECT_EQ(device.lifted(), added_back);
    EXPECT_EQ(device.still_refused(), !added_back);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
