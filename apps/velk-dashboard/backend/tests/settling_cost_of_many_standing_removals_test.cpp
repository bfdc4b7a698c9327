// What judging an identity's log costs when removals that stand come one
// after another while others, ranked before them, never stand: each that
// stands makes the ranking again, and every removal still undecided is
// tried again beside it. A stolen phone's thief writes the ones that never
// stand (they name the tablet, 02, and leave it listed, passing over its
// retitle); the laptop (03) lists keys and removes them one by one. An
// answer costs a few replays per removal (each replay walks the whole log):
// trying every undecided removal again beside each that stands would make
// the replays grow as the square of the removals, and the time as the
// cube; those that failed for what the log up to them gave are not
// replayed while what they are tried with passes over the same there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::settling_cost_of_many_standing {
namespace {

struct Cost {
  std::size_t removals = 0;
  std::size_t replays = 0;
  double seconds = 0;
};

// `never` removals by the phone that never stand, then `stand` keys listed
// by the laptop and removed by it one at a time.
Cost cost_of(int never, int stand) {
  const IdentityLog maker(100, {signer_element(1), signer_element(2), signer_element(3)});
  std::vector<document::SyncItem> items{maker.edit(150, 2, retitle("by 02"))};
  for (int i = 0; i < stand; ++i) items.push_back(maker.edit(160 + i, 3, add_signer(static_cast<std::uint8_t>(20 + i))));
  for (int i = 0; i < never; ++i) {
    items.push_back(maker.edit(300 + i, 1, retitle("never " + std::to_string(i)), removal_of(2)));
  }
  for (int i = 0; i < stand; ++i) {
    const auto key = static_cast<std::uint8_t>(20 + i);
    items.push_back(maker.edit(1000 + i, 3, remove_signer(key), removal_of(key)));
  }
  const auto log = log_of(maker, items);
  const auto started = std::chrono::steady_clock::now();
  const identity_rule::Answer answer = identity_rule::answer_log(log, document::entry_allowed(*maker.store));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // The answer itself: the keys are gone, the three devices stay.
  const std::set<Bytes> current = current_in(answer);
  EXPECT_EQ(hex_ids(current), hex_ids(signer_ids({1, 2, 3})));
  return {static_cast<std::size_t>(never + stand), answer.replays.size(), seconds};
}

TEST(SettlingCostOfManyStandingRemovals, UndecidedRemovalsTriedAgainBesideEachThatStands) {
  for (const int each : {4, 8, 16}) {
    SCOPED_TRACE(std::to_string(each) + " of each");
    const Cost cost = cost_of(each, each);
    std::printf("[cost] %d never + %d stand: %zu replays, %.2f s\n", each, each, cost.replays, cost.seconds);
    EXPECT_LE(cost.replays, 4 * cost.removals + 12);
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::settling_cost_of_many_standing
