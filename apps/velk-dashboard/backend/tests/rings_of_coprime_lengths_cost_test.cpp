// What judging an identity's log costs when its signers remove each other
// in rings side by side: signer x(k) removes x(k-1), x(1) the last, all
// listed by the phone (01). No set of such removals holds, so the settling
// goes round until it meets a set again. Rings whose lengths share no
// factor (2, 3, 5, 7) meet no set again for a long time, and a long ring
// decides most of its removals again in each of its first rounds: going
// round once per removal, each round replaying the log once per removal or
// so, rings of 2 to 19 (77 removals, 155 entries) took 26 s and 1,746
// replays for one answer in a Release build, which every device makes
// again for each such entry a peer hands it. An answer must cost a few
// replays per removal however the rings are cut: nine pairs, four rings of
// 2, 3, 5 and 7, and one ring of 19 must cost alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../lib/identity_answer.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::rings_of_coprime_lengths_cost {
namespace {

// Every ring's members listed by the phone, then each ring's removals.
std::vector<document::SyncItem> rings_of(const IdentityLog& maker, const std::vector<int>& lengths) {
  std::vector<document::SyncItem> items;
  std::int64_t listed_at = 200;
  int member = 10;
  std::vector<int> firsts;
  for (const int length : lengths) {
    firsts.push_back(member);
    for (int k = 0; k < length; ++k) items.push_back(maker.edit(listed_at++, 1, add_signer(static_cast<std::uint8_t>(member++))));
  }
  std::int64_t from = 3000;
  for (std::size_t r = 0; r < lengths.size(); ++r) {
    for (int k = 0; k < lengths[r]; ++k) {
      const auto by = static_cast<std::uint8_t>(firsts[r] + k);
      const auto removed = static_cast<std::uint8_t>(firsts[r] + (k + lengths[r] - 1) % lengths[r]);
      items.push_back(maker.edit(from + 10 * k, by, remove_signer(removed), removal_of(removed)));
    }
    from += 1000;
  }
  return items;
}

constexpr std::size_t kReplaysPerRemoval = 4;

// Whether the answer for `lengths` takes at most a few replays per removal.
void expect_a_few_replays_per_removal(const std::vector<int>& lengths) {
  const IdentityLog maker(100, {signer_element(1)});
  const identity_rule::Answer answer =
      identity_rule::answer_log(log_of(maker, rings_of(maker, lengths)), document::entry_allowed(*maker.store));
  EXPECT_TRUE(answer.history.signers.at(signer_id(1)).current) << "the phone removes nobody and nobody removes it";
  std::size_t removals = 0;
  for (const int length : lengths) removals += static_cast<std::size_t>(length);
  EXPECT_LE(answer.replays.size(), kReplaysPerRemoval * removals);
}

TEST(RingsOfCoprimeLengthsCost, NinePairsCostAFewReplaysPerRemoval) { expect_a_few_replays_per_removal(std::vector<int>(9, 2)); }

TEST(RingsOfCoprimeLengthsCost, RingsOfTwoToSevenCostAFewReplaysPerRemoval) { expect_a_few_replays_per_removal({2, 3, 5, 7}); }

TEST(RingsOfCoprimeLengthsCost, ARingOfNineteenCostsAFewReplaysPerRemoval) { expect_a_few_replays_per_removal({19}); }

}  // namespace
}  // namespace velk::dashboard::testing::rings_of_coprime_lengths_cost
