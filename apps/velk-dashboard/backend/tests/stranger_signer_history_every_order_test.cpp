// The signer history a device shows and pushes to its core (who is a
// current signer, who a removed one) must be the same on every device that
// holds the same entries of the identity document, whatever order they
// came in. Here a removed laptop's backdated entry opens Ann's document to
// any writer, and a stranger adds its own key as her signer in the opened
// window; the phone's removal of the laptop keeps nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "identity_entry_by_another.h"
#include "identity_log_fixture.h"

namespace velk::dashboard::testing {
namespace {

TEST(StrangerSignerHistoryEveryOrder, EveryArrivalOrderShowsTheSameRemovedSigners) {
  std::optional<SignerHistory> first;
  std::string first_order;
  std::array<int, 3> order = {0, 1, 2};
  do {
    const std::string name = std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]);
    SCOPED_TRACE("arrival order " + name);
    IdentityLog log(1000, {signer_element(1), signer_element(3)});
    const auto opened = log.edit(3000, 3, set_write_rules("any"));
    const auto by_stranger = written_by(log, Bytes(32, 0x77), 3500, add_signer(0x0a));
    const auto removal = log.edit(4000, 1, remove_signer(3), {{kKeptEntries, cbor::Value::array({})}});
    const std::array<const document::SyncItem*, 3> by_time = {&opened, &by_stranger, &removal};
    // Each entry offered twice, as a later pull offers again what was
    // turned away.
    for (int pass = 0; pass < 2; ++pass) {
      for (const int k : order) {
        auto outcome = document::inject(*log.store, *by_time[k], log.uid);
        ASSERT_TRUE(outcome.ok()) << outcome.error().display();
      }
    }
    const SignerHistory history = read_signer_history(log.rendered, log.uid, log.store.get());
    if (!first) {
      first = history;
      first_order = name;
      continue;
    }
    EXPECT_EQ(history.current, first->current) << "against arrival order " << first_order;
    EXPECT_EQ(history.removed, first->removed) << "against arrival order " << first_order;
  } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
}  // namespace velk::dashboard::testing
