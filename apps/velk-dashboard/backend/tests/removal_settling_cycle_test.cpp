// Three signers removing one another in a ring: 04 removes 02 (3000), 03
// removes 04 (3100), 02 removes 03 (3200), listed 02, 03, 04 in that
// order. Each of the three removals stands alone only: with 04's, 03's
// counts too; with 03's, 02's counts too; with 02's, 04's alone counts: no
// set of them holds. The answer must not hang on how many unrelated
// removals the log carries: 01 removing ids no entry lists
// changes nobody's standing, nor does a removed tablet's (06) removal
// that never counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::settling_cycle {
namespace {

TEST(RemovalSettlingCycle, RemovalsThatChangeNobodyDoNotChangeWhoStands) {
  const IdentityLog maker(100, {signer_element(1)});
  const std::vector<document::SyncItem> ring{
      maker.edit(900, 1, add_signer(2)),
      maker.edit(910, 1, add_signer(3)),
      maker.edit(920, 1, add_signer(4)),
      maker.edit(950, 1, add_signer(6)),
      maker.edit(960, 1, remove_signer(6), removal_of(6)),
      maker.edit(3000, 4, remove_signer(2), removal_of(2)),
      maker.edit(3100, 3, remove_signer(4), removal_of(4)),
      maker.edit(3200, 2, remove_signer(3), removal_of(3)),
  };
  // 01 removing ids no entry lists (they stand, and remove nobody); the
  // removed 06 removing the phone (it never counts).
  const auto by_phone = [&](int i) {
    return maker.edit(5000 + i, 1, retitle("stands " + std::to_string(i)), removal_of(static_cast<std::uint8_t>(100 + i)));
  };
  const auto by_removed = [&](int i) { return maker.edit(6000 + i, 6, remove_signer(1), removal_of(1)); };
  struct Case {
    const char* name;
    std::function<document::SyncItem(int)> extra;
  };
  std::optional<std::set<Bytes>> first;
  for (const Case& c : {Case{"the phone's", by_phone}, Case{"the removed tablet's", by_removed}}) {
    for (const int extra : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::to_string(extra) + " of " + c.name);
      std::vector<document::SyncItem> items = ring;
      for (int i = 0; i < extra; ++i) items.push_back(c.extra(i));
      const identity_rule::Answer answer =
          identity_rule::answer_log(log_of(maker, items), document::entry_allowed(*maker.store));
      const std::set<Bytes> now = current_in(answer);
      EXPECT_TRUE(now.contains(signer_id(1)));
      if (!first) first = now;
      EXPECT_EQ(hex_ids(now), hex_ids(*first));
    }
  }
}

// Rings side by side, each as above: no set of removals holds. What the
// settling costs must still grow no faster than the square of the
// removals.
TEST(RemovalSettlingCycle, RingsSideBySideCostAtMostTheSquareOfTheRemovals) {
  for (const int rings : {4, 8}) {
    SCOPED_TRACE(std::to_string(rings) + " rings");
    const IdentityLog maker(100, {signer_element(1)});
    std::vector<document::SyncItem> items;
    for (int r = 0; r < rings; ++r) {
      for (int k = 0; k < 3; ++k) {
        items.push_back(maker.edit(200 + 3 * r + k, 1, add_signer(static_cast<std::uint8_t>(10 + 3 * r + k))));
      }
    }
    for (int r = 0; r < rings; ++r) {
      const auto a = static_cast<std::uint8_t>(10 + 3 * r), b = static_cast<std::uint8_t>(a + 1),
                 c = static_cast<std::uint8_t>(a + 2);
      items.push_back(maker.edit(3000 + 10 * r, c, remove_signer(a), removal_of(a)));
      items.push_back(maker.edit(3001 + 10 * r, b, remove_signer(c), removal_of(c)));
      items.push_back(maker.edit(3002 + 10 * r, a, remove_signer(b), removal_of(b)));
    }
    const std::size_t removals = 3 * static_cast<std::size_t>(rings);
    const identity_rule::Answer answer =
        identity_rule::answer_log(log_of(maker, items), document::entry_allowed(*maker.store));
    EXPECT_LE(answer.replays.size(), removals * removals);
    EXPECT_TRUE(current_in(answer).contains(signer_id(1)));
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::settling_cycle
