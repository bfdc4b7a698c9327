// What a contact's past-dated entries of a long ruled log make both files
// grow, merged beside the store's turn and rendered in pieces, is charged to
// the contact, net: no less than they grew, and not much more.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"

namespace velk::document {
namespace ruled_run_charge {

using testing::noted;
using testing::pull_from_contact;
using testing::roster_entry;
using testing::titled;
using Kind = PulledEntryOutcome::Kind;

// Builds a roster log of sixty notes on a fresh device for each case, then pulls that case's
// entries from the contact and compares two differences taken across the pull: bytes in use and
// bytes charged. The two must agree within a fixed slack in both directions, and the pull must
// have replayed beside the turn at least once.
const std::string kType = "roster";

TEST(RuledRun, WhatThePastDatedEntriesGrowIsChargedToTheContactNet) {
  constexpr std::uint64_t kSlack = 512 * 1024;
  const struct Case {
    const char* name;
    std::function<std::vector<SyncItem>(const Hash& root, const std::vector<SyncItem>& history)> entries;
  } cases[] = {
      {"a large past-dated note",
       [](const Hash& root, const std::vector<SyncItem>&) { return std::vector<SyncItem>{noted(kType, root, 2000 + 2 * 5 + 1, 7)}; }},
      {"a removal passing over early large notes",
       [](const Hash& root, const std::vector<SyncItem>& history) {
         std::vector<Hash> named;
         // Index 0 is the genesis, so this names the ten notes dated 2000 to 2018, all earlier
         // than the removal at 2041.
         for (int i = 1; i <= 10; ++i) named.push_back(history[i].hash);
         return std::vector<SyncItem>{
             roster_entry(kType, root, 2000 + 2 * 20 + 1, testing::set_field("title", cbor::Value::text("rm")), named)};
       }},
      {"several past-dated notes in one reply",
       [](const Hash& root, const std::vector<SyncItem>&) {
         std::vector<SyncItem> out;
         // Notes sit on even times, so an odd one falls between two of them: these land at 2007,
         // 2017 and so on to 2057, where 31 notes still follow the last.
         for (int i = 0; i < 6; ++i) out.push_back(noted(kType, root, 2000 + 2 * (3 + 5 * i) + 1, 20 + i));
         return out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(DocumentStore::ContactBound{}.bytes);
    auto rule = std::make_shared<testing::RevocableLog>();
    testing::register_rosters(d.store(), rule);
    Hash root;
    std::vector<SyncItem> history{testing::roster_genesis(kType, &root)};
    for (int i = 0; i < 60; ++i) history.push_back(noted(kType, root, 2000 + 2 * i, i));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), history, 50), ::testing::Each(Kind::Applied));
    d.store().intake_slice = std::chrono::hours(1);
    // Lowered only once the history is in, so that only the measured pull runs under these limits.
    d.store().merges.in_turn = 8;
    d.store().merges.render_piece = 8;
    int runs = 0;
    d.store().merges.beside_turn = [&](const Hash&) { ++runs; };
    const std::uint64_t before = d.in_use(), charged_before = d.charged();
    const auto entries = c.entries(root, history);
    EXPECT_THAT(pull_from_contact(d.store(), entries, entries.size()), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_GE(runs, 1);
    // A root still waiting for its render would leave its growth out of the figures below.
    EXPECT_TRUE(d.files.lagging().empty());
    // Signed before subtracting, since files that shrink would wrap an unsigned difference.
    const std::int64_t grew = static_cast<std::int64_t>(d.in_use()) - static_cast<std::int64_t>(before);
    const std::int64_t charged = static_cast<std::int64_t>(d.charged()) - static_cast<std::int64_t>(charged_before);
    std::printf("%s: both files grew %jd bytes, the contact was charged %jd\n", c.name, static_cast<std::intmax_t>(grew),
                static_cast<std::intmax_t>(charged));
    EXPECT_GE(charged + static_cast<std::int64_t>(kSlack), grew) << "grown and not charged";
    // Shrinkage counts as zero growth here, so the charge may still reach 524288 bytes; with
    // 3000000 grown, the two bounds admit 2475712 to 3524288.
    EXPECT_LE(charged, std::max<std::int64_t>(grew, 0) + static_cast<std::int64_t>(kSlack)) << "charged more than grown";
  }
}

}  // namespace ruled_run_charge
}  // namespace velk::document
