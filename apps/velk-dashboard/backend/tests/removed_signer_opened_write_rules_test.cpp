// A removed device dates back an entry that opens the identity document's
// write rules to anyone, and hands it to a device that has not heard of the
// removal. There an entry of another identity, judged against the opened
// rules, is taken. When the removal arrives the removed signer's entry no
// longer counts, so the rules it opened were never open in the identity's
// history: the other identity's entry must not count either.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

// Ann's signers: 01 on her phone, 03 on the lost laptop. 01 removes 03 at
// 4000, keeping nothing of it. The laptop's entry dated 3000 lets any
// identity write Ann's document; at 3500 the thief's own identity renames
// her or adds its key as her signer.
TEST(RemovedSignerOpenedWriteRules, AnotherIdentitysEntryAllowedOnlyByAPassedOverEntryDoesNotCount) {
  const Bytes stranger(32, 0x77);
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"the stranger renames Ann", retitle("Mallory")},
      {"the stranger adds its key as Ann's signer", add_signer(0x0a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every arrival order: a device that took the stranger's entry before it
    // heard of the removal ends as one that refused it.
    std::array<int, 3> order = {0, 1, 2};
    do {
      SCOPED_TRACE("arrival order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
      IdentityLog log(1000, {signer_element(1), signer_element(3)});
      const auto opened = log.edit(3000, 3, set_write_rules("any"));
      const auto by_stranger = written_by(log, stranger, 3500, c.update);
      const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}});
      const std::array<const document::SyncItem*, 3> by_time = {&opened, &by_stranger, &removal};
      for (const int k : order) {
        auto outcome = document::inject(*log.store, *by_time[k], log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }

      EXPECT_EQ(log.listed(), signer_ids({1}));
      EXPECT_EQ(log.name(), "Ann");
      if (log.store->persistence->get_log_entry(by_stranger.hash).value()) {
        EXPECT_TRUE(log.history().passed_over.contains(by_stranger.hash));
      }
      // What the signer push and the signature checks read.
      EXPECT_EQ(read_signer_history(log.rendered, log.uid, log.store.get()).current,
                signer_hexes({1}));
      EXPECT_FALSE(log.history().signers.contains(signer_id(0x0a))) << "the stranger's key counts as Ann's signer";
    } while (std::next_permutation(order.begin(), order.end()));

    // Without the laptop's entry the stranger's counts nowhere either: only
    // that entry let it in.
    IdentityLog plain(1000, {signer_element(1), signer_element(3)});
    const auto alone = written_by(plain, stranger, 3500, c.update);
    auto outcome = document::inject(*plain.store, alone, plain.uid);
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(plain.name(), "Ann");
    EXPECT_EQ(plain.listed(), signer_ids({1, 3}));
    if (plain.store->persistence->get_log_entry(alone.hash).value()) {
      EXPECT_TRUE(plain.history().passed_over.contains(alone.hash));
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
