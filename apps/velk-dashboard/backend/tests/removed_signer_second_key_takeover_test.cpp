// A removed device that keeps its key dates back an entry adding a second
// key of its own, and hands it to a device that has not heard of the
// removal. There that key is a signer, so its own entries are taken. When
// the removal arrives, the removed signer's entry no longer counts, so the
// second key was never a signer in the identity's history: what it wrote
// must not count either, or the removed device keeps the identity through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

#include "identity_log_fixture.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard::testing {
namespace {

// Ann's signers: 01 on her phone, 03 on the lost laptop. 01 removes 03 at
// 4000, keeping nothing of it. The laptop writes, dated 3000, an entry adding
// its second key 09; at 3500 key 09 adds 0a, renames Ann or removes the
// phone. Devices end the same in every arrival order: one that took the
// laptop's entries before it heard of the removal, and one that had it first.
TEST(RemovedSignerSecondKeyTakeover, EntriesOfAKeyOnlyAPassedOverEntryAddedDoNotCount) {
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"the second key adds another key", add_signer(0x0a)},
      {"the second key renames the identity", retitle("Mallory")},
      {"the second key removes Ann's phone", remove_signer(1)},
  };
  for (const Case& c : cases) {
    std::array<int, 3> order = {0, 1, 2};
    do {
      SCOPED_TRACE(std::string(c.what) + ", arrival order " + std::to_string(order[0]) + std::to_string(order[1]) +
                   std::to_string(order[2]));
      IdentityLog log(1000, {signer_element(1), signer_element(3)});
      const auto second_key = log.edit(3000, 3, add_signer(9));
      const auto by_second_key = log.edit(3500, 9, c.update);
      const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}});
      const std::array<const document::SyncItem*, 3> entries_by_time = {&second_key, &by_second_key, &removal};
      for (const int k : order) log.take(*entries_by_time[k]);

      EXPECT_EQ(log.listed(), signer_ids({1}));
      EXPECT_EQ(log.name(), "Ann");
      const SignersFromLog history = log.history();
      EXPECT_TRUE(history.passed_over.contains(second_key.hash));
      EXPECT_TRUE(history.passed_over.contains(by_second_key.hash))
          << "an entry of a key that was never a signer counts";
      for (const std::uint8_t id : {9, 0x0a}) {
        EXPECT_FALSE(history.signers.contains(signer_id(id)) && history.signers.at(signer_id(id)).current)
            << "key " << int(id) << " of the removed device is a signer of Ann";
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// The rule judges the key's addition, not its adder: a key the removal kept
// the addition of stays and writes, and a key a remaining signer adds back
// counts from then on, in either arrival order.
TEST(RemovedSignerSecondKeyTakeover, EntriesOfAKeyACountingEntryAddedCount) {
  struct Case {
    const char* what;
    bool removal_keeps_the_addition;
    bool phone_adds_the_key_back;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"the removal keeps the laptop's addition", true, false, "Mallory"},
      {"the phone adds the key back", false, true, "Later"},
  };
  for (const Case& c : cases) {
    for (const bool removal_first : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (removal_first ? ", removal first" : ", removal last"));
      IdentityLog log(1000, {signer_element(1), signer_element(3)});
      const auto second_key = log.edit(3000, 3, add_signer(9));
      const auto by_second_key = log.edit(3500, 9, retitle("Mallory"));
      cbor::Array kept;
      if (c.removal_keeps_the_addition) {
        kept.push_back(cbor::Value::bytes(Bytes(second_key.hash.bytes().begin(), second_key.hash.bytes().end())));
      }
      const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array(std::move(kept))}});
      std::vector<document::SyncItem> page = {second_key, by_second_key};
      page.insert(removal_first ? page.begin() : page.end(), removal);
      if (c.phone_adds_the_key_back) {
        page.push_back(log.edit(5000, 1, add_signer(9)));
        page.push_back(log.edit(6000, 9, retitle("Later")));
      }
      for (const auto& entry : page) log.take(entry);

      EXPECT_EQ(log.listed(), signer_ids({1, 9}));
      EXPECT_EQ(log.name(), c.name);
      EXPECT_EQ(log.history().passed_over.contains(by_second_key.hash), !c.removal_keeps_the_addition);
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
