// A removal that stands keeps what it keeps in every trial: the laptop's
// thief removed the desktop (1500); the tablet saw that and removed the
// laptop keeping it (2000); the phone, which had not seen it, removed the
// laptop too (2100). While the phone's removal is still undecided, its
// passing over of removals must not take back what the tablet's keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "../lib/identity_history_replay.h"
#include "answered_log.h"
#include "identity_log_fixture.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::dashboard::testing::kept_in_a_trial {
namespace {

std::size_t index_of(const std::vector<document::LogEntry>& log, const document::SyncItem& item) {
  const auto found = std::find_if(log.begin(), log.end(), [&](const auto& entry) { return entry.hash == item.hash; });
  return static_cast<std::size_t>(found - log.begin());
}

TEST(RemovalKeptInATrial, AnUndecidedRemovalDoesNotPassOverWhatAStandingOneKeeps) {
  const IdentityLog maker(100, {signer_element(1)});
  const auto thiefs = maker.edit(1500, 3, remove_signer(4), removal_of(4));
  const auto tablets = maker.edit(2000, 2, remove_signer(3), removal_of(3, {&thiefs}));
  const auto phones = maker.edit(2100, 1, remove_signer(3), removal_of(3));
  const std::vector<document::LogEntry> log =
      log_of(maker, {maker.edit(900, 1, add_signer(2)), maker.edit(1000, 1, add_signer(3)),
                     maker.edit(1100, 1, add_signer(4)), thiefs, tablets, phones});
  const identity_rule::HeldLog held(log);
  const identity_rule::ReadLog read(held);
  const std::size_t thief_at = index_of(log, thiefs);
  identity_rule::Verdicts verdicts;
  const identity_rule::ReplayedHistory trial =
      identity_rule::replay_history(read, {}, {index_of(log, tablets)}, document::entry_allowed(*maker.store),
                                    verdicts, {}, {index_of(log, phones)});
  EXPECT_TRUE(trial.counts[thief_at]) << "the tablet's removal keeps the thief's removal of the desktop";
  ASSERT_TRUE(trial.listing.contains(signer_id(4)));
  EXPECT_FALSE(trial.listing.at(signer_id(4)).back().listed);
}

}  // namespace
}  // namespace velk::dashboard::testing::kept_in_a_trial
