// A lost laptop's key dates back an entry that opens Ann's identity document
// to any writer, and the thief's own identity, dated before the phone
// removes the laptop, removes the phone from Ann's signers. The laptop's
// entry does not count once its removal keeps nothing of it, so the
// thief's entry, which only it let in, must not count either: the phone
// stays Ann's signer and the laptop goes, on every device, whatever order
// the three entries arrive in.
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

TEST(StrangerRemovesRemoverThroughOpenedRules, ThePhoneStaysAndTheLaptopGoes) {
  const Bytes thief(32, 0x77);
  struct Case {
    const char* what;
    cbor::Value update;
  };
  const std::vector<Case> cases = {
      {"the thief pulls the phone", remove_signer(1)},
      {"the thief sets the signers to the laptop alone",
       cbor::Value::map({{cbor::Value::text("$set"),
                          cbor::Value::map({{cbor::Value::text("signers"),
                                             cbor::Value::array({signer_element(3)})}})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::array<int, 3> order = {0, 1, 2};
    do {
      SCOPED_TRACE("arrival order " + std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
      IdentityLog log(1000, {signer_element(1), signer_element(3)});
      const auto opened = log.edit(3000, 3, set_write_rules("any"));
      const auto by_thief = written_by(log, thief, 3500, c.update);
      const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}});
      const std::array<const document::SyncItem*, 3> by_time = {&opened, &by_thief, &removal};
      for (const int k : order) {
        auto outcome = document::inject(*log.store, *by_time[k], log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
      // A peer offers again what was turned away (as the next pull does).
      for (const auto* item : by_time) {
        auto outcome = document::inject(*log.store, *item, log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }

      EXPECT_EQ(log.listed(), signer_ids({1})) << "who signs for Ann";
      const auto history = log.history();
      ASSERT_TRUE(history.signers.contains(signer_id(1)));
      EXPECT_TRUE(history.signers.at(signer_id(1)).current) << "the phone lost Ann's identity";
      ASSERT_TRUE(history.signers.contains(signer_id(3)));
      EXPECT_FALSE(history.signers.at(signer_id(3)).current) << "the removed laptop still signs";
      EXPECT_TRUE(history.passed_over.contains(opened.hash));
      EXPECT_EQ(read_signer_history(log.rendered, log.uid, log.store.get()).current,
                signer_hexes({1}));
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing
