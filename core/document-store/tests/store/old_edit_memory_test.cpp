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

// A card of 20 items whose items `renumbers` earlier edits each changed.
struct History {
  testing::TwoDatabases files;
  Hash root;
  explicit History(int renumbers) {
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_card(*files.store);
    std::vector<SyncItem> card{testing::card_genesis(kItems, &root)};
    for (int j = 0; j < renumbers; ++j) card.push_back(renumbered(root, 2000 + j, kItems, j + 1));
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*files.store, card, 50), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
  }
};

// The heap's peak while a copy of `history` takes one edit dated before
// all of its edits.
std::int64_t peak_of_old_edit(History& history, bool in_run) {
  testing::TwoDatabases d;
  d.open_copy_of(history.files);
  d.store->verifier = std::make_shared<testing::FakeVerifier>();
  testing::register_card(*d.store);
  if (in_run) d.store->merges.in_turn = 0;
  ::testing::internal::CaptureStderr();
  const std::int64_t peak = testing::heap_peak_of_old_edit(*d.store, history.root);
  (void)::testing::internal::GetCapturedStderr();
  testing::expect_full_replay(d, {history.root});
  return peak;
}

TEST(OldEditMemory, AMergeHoldsAboutTheSameWhateverTheHistoryItRendersAgain) {
  History short_history(10), long_history(40);
  for (const bool in_run : {true, false}) {
    SCOPED_TRACE(in_run ? "in a run" : "in a slice");
    const std::int64_t short_peak = peak_of_old_edit(short_history, in_run),
                       long_peak = peak_of_old_edit(long_history, in_run);
    // What the longer history renders again beyond the shorter: an
    // archive and an item row for each item each further edit set.
    const std::int64_t more_rows = std::int64_t{30} * kItems * static_cast<std::int64_t>(kItemText);
    std::printf("%s: the heap peaked %jd bytes above its start over 10 earlier edits, %jd over 40 "
                "(the history rendered again %jd bytes longer)\n",
                in_run ? "in a run" : "in a slice", static_cast<std::intmax_t>(short_peak),
                static_cast<std::intmax_t>(long_peak), static_cast<std::intmax_t>(more_rows));
    EXPECT_LT(long_peak - short_peak, more_rows / 8);
  }
}

}  // namespace old_edit_memory
}  // namespace velk::document
