// What a contact's small in-order entry costs when its document's type has
// a log rule and a temporal array with a long history, as an identity
// document does, beside the same document of a type without a rule: the
// rule's answer for the log as it stood says the entry changes nothing
// before it, so it is taken as the other's is, rendering only what it
// changes. ds.db and an encrypted rendered.db, the default bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "old_edits.h"

namespace velk::document {
namespace ruled_entry_cost {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

struct Cost {
  std::int64_t heap_peak = 0;  // the most above its start over the small entries
  std::size_t most_ops = 0;    // the most render operations the store's turn held at once for them
  int whole_logs = 0;          // logs the rule judged whole for them
  std::uint64_t wal = 0;       // rendered.db-wal after them
  std::uint64_t grown = 0;     // what both files use more after them
  std::uint64_t charged = 0;   // what the contact was charged for them
};

// A document of `type` whose signers' notes were set 150 times to 50 kB,
// in replies of 50, then ten entries each setting its title to two bytes,
// one reply each.
Cost small_entries_after_history(const std::string& type) {
  testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
  auto rule = std::make_shared<testing::RevocableLog>();
  testing::register_rosters(d.store(), rule);
  Hash root;
  std::vector<SyncItem> history{testing::roster_genesis(type, &root)};
  for (int i = 0; i < 150; ++i) history.push_back(testing::noted(type, root, 2000 + i, i));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(d.store(), history, 50), ::testing::Each(Kind::Applied));
  const std::uint64_t start = d.in_use(), charged_before = d.charged();
  const int judged_before = rule->whole_logs;
  d.files.renderer->most_ops = 0;
  Cost cost;
  for (int i = 0; i < 10; ++i) {
    const std::vector<SyncItem> entry{testing::titled(type, root, 3000 + i, i)};
    testing::HeapPeak counting;
    EXPECT_THAT(pull_from_contact(d.store(), entry, 1), ::testing::Each(Kind::Applied));
    cost.heap_peak = std::max(cost.heap_peak, counting.above_start());
  }
  (void)::testing::internal::GetCapturedStderr();
  cost.most_ops = d.files.renderer->most_ops;
  cost.whole_logs = rule->whole_logs - judged_before;
  cost.wal = std::filesystem::file_size(d.files.dir.path() / "rendered.db-wal");
  cost.grown = d.in_use() - start;
  cost.charged = d.charged() - charged_before;
  EXPECT_TRUE(d.files.lagging().empty());
  testing::expect_full_replay(d.files, {root});
  return cost;
}

TEST(RuledEntryCost, ASmallInOrderEntryCostsWhatItDoesWithoutARule) {
  constexpr std::int64_t kMoreHeap = std::int64_t{2} << 20;
  constexpr std::uint64_t kMoreWal = std::uint64_t{1} << 20, kSlack = 256 * 1024;
  const Cost ruled = small_entries_after_history("roster"), plain = small_entries_after_history("list");
  for (const auto& [name, cost] : {std::pair{"with a rule", ruled}, std::pair{"without", plain}}) {
    std::printf("%s: heap peak %jd bytes, at most %zu render operations at once, %d logs judged whole, "
                "rendered.db-wal %ju bytes, %ju grown, %ju charged\n",
                name, static_cast<std::intmax_t>(cost.heap_peak), cost.most_ops, cost.whole_logs,
                static_cast<std::uintmax_t>(cost.wal), static_cast<std::uintmax_t>(cost.grown),
                static_cast<std::uintmax_t>(cost.charged));
  }
  EXPECT_EQ(ruled.whole_logs, 0) << "the whole log was read and judged for an entry that sorts last";
  EXPECT_LE(ruled.most_ops, plain.most_ops) << "the whole history rendered again in the store's turn";
  EXPECT_LT(ruled.heap_peak, plain.heap_peak + kMoreHeap);
  EXPECT_LE(ruled.wal, plain.wal + kMoreWal) << "rendered.db's write-ahead log grew past the plain document's";
  EXPECT_GE(ruled.charged + kSlack, ruled.grown) << "grown and not charged";
  EXPECT_LE(ruled.charged, ruled.grown + kSlack) << "charged for what the files did not grow";
}

}  // namespace ruled_entry_cost
}  // namespace velk::document
