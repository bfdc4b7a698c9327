// Removals in rings that no set of them holds: signer x(k) removes x(k-1),
// and x(1) the last, each dated after the one before, all listed by the
// phone (01). The removed tablet (06) lists a key, 77, after its removal:
// that listing never counts, so a removal naming 77 removes nobody, though
// an entry before it names 77. The answer must not hang on how many such
// removals the log carries, whoever among the ring's signers signs them
// (the phone's are the control).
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

namespace velk::dashboard::testing::rings_beside_idle_naming_removals {
namespace {

constexpr std::uint8_t kNeverSigner = 0x77;

struct Ring {
  std::uint8_t first;
  int length;
  std::int64_t from;
};

std::vector<document::SyncItem> idle_rings_of(const IdentityLog& maker, const std::vector<Ring>& rings) {
  std::vector<document::SyncItem> items{maker.edit(150, 1, add_signer(6)),
                                        maker.edit(160, 1, remove_signer(6), removal_of(6)),
                                        maker.edit(170, 6, add_signer(kNeverSigner))};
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

TEST(RingsBesideIdleNamingRemovals, RemovalsOfAKeyThatNeverCountedDoNotMoveTheAnswer) {
  const IdentityLog maker(100, {signer_element(1)});
  const std::vector<std::pair<const char*, std::vector<Ring>>> shapes{
      {"a ring of seven", {{10, 7, 3000}}},
      {"rings of three and five", {{10, 3, 3000}, {30, 5, 4000}}},
      {"rings of five and seven", {{10, 5, 3000}, {30, 7, 4000}}}};
  for (const auto& [name, rings] : shapes) {
    SCOPED_TRACE(name);
    const std::vector<document::SyncItem> base = idle_rings_of(maker, rings);
    // The i-th idle removal: by the phone, or by the ring's k-th signer
    // (k = i), dated just after that signer's own removal or long after.
    const auto by_phone = [&](int i) {
      return maker.edit(5000 + i, 1, retitle("idle " + std::to_string(i)), removal_of(kNeverSigner));
    };
    const auto by_ring_soon = [&](int i) {
      const Ring& ring = rings.front();
      const auto by = static_cast<std::uint8_t>(ring.first + i % ring.length);
      return maker.edit(ring.from + 10 * (i % ring.length) + 5, by, retitle("idle " + std::to_string(i)),
                        removal_of(kNeverSigner));
    };
    const auto by_ring_late = [&](int i) {
      const Ring& ring = rings.back();
      const auto by = static_cast<std::uint8_t>(ring.first + i % ring.length);
      return maker.edit(9000 + i, by, retitle("idle " + std::to_string(i)), removal_of(kNeverSigner));
    };
    std::optional<std::set<Bytes>> first;
    for (const auto& [kind, extra] :
         {std::pair{"the phone's (control)", std::function<document::SyncItem(int)>(by_phone)},
          std::pair{"the ring's, each just after its own", std::function<document::SyncItem(int)>(by_ring_soon)},
          std::pair{"the ring's, late", std::function<document::SyncItem(int)>(by_ring_late)}}) {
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
}  // namespace velk::dashboard::testing::rings_beside_idle_naming_removals
