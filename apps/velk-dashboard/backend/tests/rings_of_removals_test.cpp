// Removals in rings that no set of them holds, longer than three or side by
// side: signer x(k) removes x(k-1), and x(1) removes the last, each dated
// after the one before, all listed by the phone (01). The answer is a set
// the settling comes back to, so it must hang on the entries that change
// someone's standing only: never on how many removals the log carries that
// remove ids no entry lists, nor on how many removals a removed tablet (06)
// signed after its removal.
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

namespace velk::dashboard::testing::rings_of_removals {
namespace {

// Signers first, first .. first + length - 1, listed in that order; their
// ring of removals dated from `from`.
struct Ring {
  std::uint8_t first;
  int length;
  std::int64_t from;
};

std::vector<document::SyncItem> rings_of(const IdentityLog& maker, const std::vector<Ring>& rings) {
  std::vector<document::SyncItem> items{maker.edit(150, 1, add_signer(6)),
                                        maker.edit(160, 1, remove_signer(6), removal_of(6))};
  std::int64_t listed_at = 200;
  for (const Ring& ring : rings) {
    for (int k = 0; k < ring.length; ++k) {
      items.push_back(maker.edit(listed_at++, 1, add_signer(static_cast<std::uint8_t>(ring.first + k))));
    }
  }
  for (const Ring& ring : rings) {
    for (int k = 0; k < ring.length; ++k) {
      const auto by = static_cast<std::uint8_t>(ring.first + k);
      const auto removed = static_cast<std::uint8_t>(ring.first + (k + ring.length - 1) % ring.length);
      items.push_back(maker.edit(ring.from + 10 * k, by, remove_signer(removed), removal_of(removed)));
    }
  }
  return items;
}

TEST(RingsOfRemovals, RemovalsThatChangeNobodyDoNotMoveTheAnswer) {
  struct Case {
    const char* name;
    std::vector<Ring> rings;
  };
  const IdentityLog maker(100, {signer_element(1)});
  // The phone removing ids no entry lists (they stand, and remove nobody);
  // the removed tablet removing the phone (it never counts).
  const auto by_phone = [&](int i) {
    return maker.edit(5000 + i, 1, retitle("stands " + std::to_string(i)), removal_of(static_cast<std::uint8_t>(150 + i)));
  };
  const auto by_removed = [&](int i) { return maker.edit(6000 + i, 6, remove_signer(1), removal_of(1)); };
  for (const Case& ring : {Case{"a ring of seven", {{10, 7, 3000}}},
                           Case{"rings of three and five", {{10, 3, 3000}, {30, 5, 4000}}},
                           Case{"rings of five and seven", {{10, 5, 3000}, {30, 7, 4000}}}}) {
    SCOPED_TRACE(ring.name);
    const std::vector<document::SyncItem> base = rings_of(maker, ring.rings);
    std::optional<std::set<Bytes>> first;
    for (const auto& [kind, extra] : {std::pair{"the phone's", std::function<document::SyncItem(int)>(by_phone)},
                                      std::pair{"the removed tablet's", std::function<document::SyncItem(int)>(by_removed)}}) {
      for (const int extras : {0, 1, 2, 3, 5}) {
        SCOPED_TRACE(std::to_string(extras) + " of " + kind);
        std::vector<document::SyncItem> items = base;
        for (int i = 0; i < extras; ++i) items.push_back(extra(i));
        const std::set<Bytes> now =
            current_in(identity_rule::answer_log(log_of(maker, items), document::entry_allowed(*maker.store)));
        EXPECT_TRUE(now.contains(signer_id(1)));
        if (!first) first = now;
        EXPECT_EQ(hex_ids(now), hex_ids(*first));
      }
    }
  }
}

}  // namespace
}  // namespace velk::dashboard::testing::rings_of_removals
