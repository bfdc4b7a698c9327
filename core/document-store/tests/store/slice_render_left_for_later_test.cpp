// A contact's entry taken in order whose render fails, and whose render in
// full fails too: the root is left for later with its whole render still to
// come. The room that render will take must stay the contact's until it
// lands, as a merge's does, or the contact fills it meanwhile and the render
// at the next start takes the files past its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace slice_render_left_for_later {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

TEST(RenderLeftForLater, AnInOrderEntrysRenderLeftForLaterStaysWithinTheContactsBound) {
  constexpr std::uint64_t kBound = std::uint64_t{26} << 20;
  constexpr std::uint64_t kSlack = 512 * 1024;
  testing::ChargedDevice d(kBound);
  Hash root;
  // 300 items of 12,000 bytes: about 3.6 MB of item rows still to render.
  const std::vector<SyncItem> large{testing::card_genesis(300, &root, "large")};
  ::testing::internal::CaptureStderr();
  d.files.renderer->failures = 2;  // the slice's render, and the render in full after it
  ASSERT_THAT(pull_from_contact(d.store(), large, 1), ::testing::Each(Kind::Applied));
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
  int cards = 0;
  for (; cards < 200; ++cards) {
    Hash other;
    const std::vector<SyncItem> more{testing::card_genesis(20, &other, "filler " + std::to_string(cards))};
    if (pull_from_contact(d.store(), more, 1) != std::vector<Kind>{Kind::Applied}) break;
  }
  const std::uint64_t charged_full = d.charged();
  d.restart();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  const std::uint64_t grown = d.in_use() - d.empty, charged = d.charged();
  std::printf("%d filler cards taken; %ju charged before the restart; after it both files use %ju bytes more, %ju "
              "charged, bound %ju\n",
              cards, static_cast<std::uintmax_t>(charged_full), static_cast<std::uintmax_t>(grown),
              static_cast<std::uintmax_t>(charged), static_cast<std::uintmax_t>(kBound));
  EXPECT_LE(grown, kBound + kSlack) << "the contact made the files grow past its bound";
  EXPECT_LE(charged, kBound + kSlack);
}

// The same with ds.db refusing the charge ahead (a full disk, the usual
// reason the render failed): nothing is charged ahead, yet the room stays
// held until the render lands.
TEST(RenderLeftForLater, ARoomWhoseChargeAheadTheDiskRefusesStaysHeldUntilTheRenderLands) {
  constexpr std::uint64_t kBound = std::uint64_t{26} << 20;
  constexpr std::uint64_t kSlack = 512 * 1024;
  testing::ChargedDevice d(kBound);
  sqlite3* db = d.files.db->connection()->db();
  Hash root;
  const std::vector<SyncItem> large{testing::card_genesis(300, &root, "large")};
  ::testing::internal::CaptureStderr();
  d.files.renderer->failures = 2;
  // Once the slice is stored: every charge fails until the disk has room.
  d.store().commit_order->before_render = [db] { testing::fill_disk(db); };
  ASSERT_THAT(pull_from_contact(d.store(), large, 1), ::testing::Each(Kind::Applied));
  d.store().commit_order->before_render = nullptr;
  testing::disk_has_room(db);
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
  const std::uint64_t charged_before = d.charged();
  int cards = 0;
  for (; cards < 200; ++cards) {
    Hash other;
    const std::vector<SyncItem> more{testing::card_genesis(20, &other, "filler " + std::to_string(cards))};
    if (pull_from_contact(d.store(), more, 1) != std::vector<Kind>{Kind::Applied}) break;
  }
  EXPECT_EQ(d.files.lagging(), std::set<Hash>{root});
  d.restart();
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.files.lagging().empty());
  const std::uint64_t grown = d.in_use() - d.empty, charged = d.charged();
  std::printf("%ju charged for the card; %d filler cards taken; after the restart both files use %ju bytes more, %ju "
              "charged, bound %ju\n",
              static_cast<std::uintmax_t>(charged_before), cards, static_cast<std::uintmax_t>(grown),
              static_cast<std::uintmax_t>(charged), static_cast<std::uintmax_t>(kBound));
  EXPECT_GT(cards, 0) << "the held room is more than the render's";
  EXPECT_LE(grown, kBound + kSlack) << "the contact made the files grow past its bound";
  EXPECT_LE(charged, kBound + kSlack);
}

}  // namespace slice_render_left_for_later
}  // namespace velk::document
