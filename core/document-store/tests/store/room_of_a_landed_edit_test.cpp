// A contact's small edit whose render lands in pages the rendered file
// already had (it grows it by nothing): its mark, left for the next change
// to clear, must hold no room for it. Else a stop there, and a start whose
// render of the root fails, holds that room against the contact's bound as
// if the render were still to land.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"
#include "velk/document/store_ops/held_against_bound.h"

namespace velk::document {
namespace room_of_a_landed_edit {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{26} << 20;

TEST(RoomOfALandedEdit, AnEditThatGrewNothingHoldsNoRoomOnceLanded) {
  testing::ChargedDevice d(kBound);
  Hash root;
  const std::vector<SyncItem> card{testing::card_genesis(20, &root, "card")};
  ASSERT_THAT(pull_from_contact(d.store(), card, 1), ::testing::Each(Kind::Applied));
  // Retitles until one lands without growing rendered.db.
  int zero = -1;
  for (int i = 0; i < 40 && zero < 0; ++i) {
    const std::uint64_t before = d.files.rendered.renderer->bytes_in_use();
    const std::vector<SyncItem> edit{testing::retitled(root, i)};
    ASSERT_THAT(pull_from_contact(d.store(), edit, 1), ::testing::Each(Kind::Applied));
    if (d.files.rendered.renderer->bytes_in_use() == before) zero = i;
  }
  ASSERT_GE(zero, 0) << "every edit grew the rendered file";
  ASSERT_TRUE(d.files.lagging().empty());
  // In ds.db: the landed render's mark holds nothing.
  EXPECT_THAT(d.files.db->render_held().value(), ::testing::IsEmpty()) << "edit " << zero;
  // A stop, and a start whose render in full fails.
  d.files.reopen();
  d.files.renderer->failures = 1;
  d.store().verifier = std::make_shared<testing::FakeVerifier>();
  d.store().check_write_rules = true;
  d.store().contact_bound.bytes = kBound;
  testing::register_card(d.store());
  ::testing::internal::CaptureStderr();
  render_stale_roots(d.store());
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(held_against_bound(d.store(), testing::kContact), 0u)
      << "room held against the contact for a render that had landed";
}

}  // namespace room_of_a_landed_edit
}  // namespace velk::document
