// A contact's render that lands while ds.db refuses its charge (a full
// disk): the rows are on disk all the same, so the contact owes them. Its
// next entries are weighed with that debt, and the next charge of it that
// commits takes the debt in: the files never grow past its bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace refused_render_charge {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

TEST(RefusedRenderCharge, ARenderWhoseChargeTheDiskRefusedStaysChargedToTheContact) {
  constexpr std::uint64_t kBound = std::uint64_t{26} << 20;
  constexpr std::uint64_t kSlack = 512 * 1024;
  testing::ChargedDevice d(kBound);
  sqlite3* db = d.files.db->connection()->db();
  Hash root;
  // 300 items of 12,000 bytes: some 3.6 MB of item rows to render.
  const std::vector<SyncItem> large{testing::card_genesis(300, &root, "large")};
  ::testing::internal::CaptureStderr();
  // Once the slice is stored: every charge fails until the disk has room.
  d.store().commit_order->before_render = [db] { testing::fill_disk(db); };
  ASSERT_THAT(pull_from_contact(d.store(), large, 1), ::testing::Each(Kind::Applied));
  d.store().commit_order->before_render = nullptr;
  testing::disk_has_room(db);
  ASSERT_TRUE(d.files.lagging().empty()) << "the render itself was to land";
  const std::uint64_t uncharged = (d.in_use() - d.empty) - d.charged();
  ASSERT_GT(uncharged, kSlack) << "the render's charge was not refused";

  int cards = 0;
  for (; cards < 200; ++cards) {
    Hash other;
    const std::vector<SyncItem> more{testing::card_genesis(20, &other, "filler " + std::to_string(cards))};
    if (pull_from_contact(d.store(), more, 1) != std::vector<Kind>{Kind::Applied}) break;
  }
  (void)::testing::internal::GetCapturedStderr();
  const std::uint64_t grown = d.in_use() - d.empty, charged = d.charged();
  std::printf("%ju bytes rendered uncharged; %d filler cards taken; both files use %ju bytes more, %ju charged, "
              "bound %ju\n",
              static_cast<std::uintmax_t>(uncharged), cards, static_cast<std::uintmax_t>(grown),
              static_cast<std::uintmax_t>(charged), static_cast<std::uintmax_t>(kBound));
  EXPECT_GT(cards, 0) << "the debt held more room than the render took";
  EXPECT_LE(grown, kBound + kSlack) << "the contact made the files grow past its bound";
  EXPECT_GE(charged + kSlack, grown) << "what the refused charge left owed never reached the contact's charge";
}

}  // namespace refused_render_charge
}  // namespace velk::document
