// Rings of removals side by side (signer x(k) removes x(k-1), x(1) the
// last, all listed by the phone 01), and beside them removals that change
// nobody: each names an id no entry lists. Signed by the phone they stand
// in every round; signed by a ring member, dated before that member's own
// removal, they stand exactly when it does. Neither kind removes anyone, so
// neither may move the answer the rings give, not even by moving with a
// ring member from round to round.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::rings_beside_idle_removals {
namespace {

struct RingOf {
  std::uint8_t first;
  int length;
  std::int64_t from;
};

std::vector<document::SyncItem> ring_entries(const IdentityLog& maker, const std::vector<RingOf>& rings) {
  std::vector<document::SyncItem> items;
  std::int64_t listed_at = 200;
  for (const RingOf& ring : rings) {
    for (int k = 0; k < ring.length; ++k) {
      items.push_back(maker.edit(listed_at++, 1, add_signer(static_cast<std::uint8_t>(ring.first + k))));
    }
  }
  for (const RingOf& ring : rings) {
    for (int k = 0; k < ring.length; ++k) {
      const auto by = static_cast<std::uint8_t>(ring.first + k);
      const auto removed = static_cast<std::uint8_t>(ring.first + (k + ring.length - 1) % ring.length);
      items.push_back(maker.edit(ring.from + 10 * k, by, remove_signer(removed), removal_of(removed)));
    }
  }
  return items;
}

TEST(RingsBesideIdleRemovals, DoNotMoveTheAnswer) {
  const IdentityLog maker(100, {signer_element(1)});
  const std::vector<RingOf> rings{{10, 3, 3000}, {30, 5, 4000}};
  // Ring members in turn: 10, 11, 12, 30, 31, ...
  const std::vector<std::uint8_t> members{10, 11, 12, 30, 31, 32, 33, 34};
  const auto by_phone = [&](int i) {
    return maker.edit(2000 + i, 1, retitle("idle " + std::to_string(i)), removal_of(static_cast<std::uint8_t>(150 + i)));
  };
  const auto by_member = [&](int i) {
    return maker.edit(2000 + i, members[static_cast<std::size_t>(i) % members.size()],
                      retitle("idle " + std::to_string(i)), removal_of(static_cast<std::uint8_t>(150 + i)));
  };
  const std::vector<document::SyncItem> base = ring_entries(maker, rings);
  std::optional<std::set<Bytes>> first;
  for (const auto& [kind, extra] : {std::pair{"the phone's", std::function<document::SyncItem(int)>(by_phone)},
                                    std::pair{"ring members'", std::function<document::SyncItem(int)>(by_member)}}) {
    for (const int extras : {0, 1, 2, 3, 4, 5, 6, 7, 8}) {
      SCOPED_TRACE(std::to_string(extras) + " of " + kind);
      std::vector<document::SyncItem> items = base;
      for (int i = 0; i < extras; ++i) items.push_back(extra(i));
      const std::set<Bytes> now =
          current_in(identity_rule::answer_log(log_of(maker, items), document::entry_allowed(*maker.store)));
      if (!first) first = now;
      EXPECT_EQ(hex_ids(now), hex_ids(*first));
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::rings_beside_idle_removals
