// One edit dated before a document's whole history holds no more memory
// when that history is long: the merge's replay and its render hold a
// bounded amount whatever the span they render again, in a run beside the
// turn as in a slice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "contact_cards.h"
#include "old_edits.h"
#include "two_databases.h"

namespace velk::document {
namespace old_edit_memory {

using testing::kItemText;
using testing::pull_from_contact;
using testing::renumbered;
using Kind = PulledEntryOutcome::Kind;

constexpr int kItems = 20;

// The heap's peak while a card of 20 items, whose items `renumbers` earlier
// edits each changed, takes one edit dated before all of them.
std::int64_t peak_of_old_edit(int renumbers, bool in_run) {
  testing::TwoDatabases d;
  d.store->verifier = std::make_shared<testing::FakeVerifier>();
  testing::register_card(*d.store);
  if (in_run) d.store->merges.in_turn = 0;
  Hash root;
  std::vector<SyncItem> card{testing::card_genesis(kItems, &root)};
  for (int j = 0; j < renumbers; ++j) card.push_back(renumbered(root, 2000 + j, kItems, j + 1));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(*d.store, card, 50), ::testing::Each(Kind::Applied));
  const std::int64_t peak = testing::heap_peak_of_old_edit(*d.store, root);
  (void)::testing::internal::GetCapturedStderr();
  testing::expect_full_replay(d, {root});
  return peak;
}

TEST(OldEditMemory, AMergeHoldsAboutTheSameWhateverTheHistoryItRendersAgain) {
  for (const bool in_run : {true, false}) {
    SCOPED_TRACE(in_run ? "in a run" : "in a slice");
    const std::int64_t short_history = peak_of_old_edit(10, in_run), long_history = peak_of_old_edit(60, in_run);
    // What the longer history renders again beyond the shorter: an
    // archive and an item row for each item each further edit set.
    const std::int64_t more_rows = std::int64_t{50} * kItems * static_cast<std::int64_t>(kItemText);
    std::printf("%s: the heap peaked %jd bytes above its start over 10 earlier edits, %jd over 60 "
                "(the history rendered again %jd bytes longer)\n",
                in_run ? "in a run" : "in a slice", static_cast<std::intmax_t>(short_history),
                static_cast<std::intmax_t>(long_history), static_cast<std::intmax_t>(more_rows));
    EXPECT_LT(long_history - short_history, more_rows / 8);
  }
}

}  // namespace old_edit_memory
}  // namespace velk::document
