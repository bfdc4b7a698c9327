// A contact's card whose render is left for later: its render and its
// render in full fail while ds.db refuses the charge made ahead of it (a
// full disk), or the program stops between the slice's commit and its
// render. The room that render will take must stay held until it lands,
// also across a stop after which the render at start fails again (the disk
// is still full), or the contact fills it and the render, when it lands,
// takes the files past the contact's bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"

namespace velk::document {
namespace held_room_restart {

using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{26} << 20;
constexpr std::uint64_t kSlack = 512 * 1024;

// Takes filler cards until the contact is refused; how many were taken.
int fill_bound(testing::ChargedDevice& d) {
  int cards = 0;
  for (; cards < 200; ++cards) {
    Hash other;
    const std::vector<SyncItem> more{testing::card_genesis(20, &other, "filler " + std::to_string(cards))};
    if (pull_from_contact(d.store(), more, 1) != std::vector<Kind>{Kind::Applied}) break;
  }
  return cards;
}

// Thrown between the slice's commit and its render: the process dies there.
struct ProcessDied {};

// The stop, and the next start, whose render in full fails (the disk is
// still full): the root still lags.
void stop_and_fail_at_start(testing::ChargedDevice& d) {
  d.files.reopen();
  d.files.renderer->failures = 1;
  d.store().verifier = std::make_shared<testing::FakeVerifier>();
  d.store().check_write_rules = true;
  d.store().contact_bound.bytes = kBound;
  testing::register_card(d.store());
  render_stale_roots(d.store());
}

TEST(HeldRoomAcrossAStop, ARenderLeftForLaterKeepsItsRoomUntilItLands) {
  enum class Left { Refused, RefusedThenStop, DiedBeforeRender };
  const struct Case {
    const char* name;
    Left left;
  } cases[] = {
      {"the render and the charge ahead refused, no stop", Left::Refused},
      {"the render and the charge ahead refused, then a stop", Left::RefusedThenStop},
      {"a stop between the slice's commit and its render", Left::DiedBeforeRender},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(kBound);
    Hash root;
    // 300 items of 12,000 bytes: about 3.6 MB of item rows still to render.
    const std::vector<SyncItem> large{testing::card_genesis(300, &root, "large")};
    ::testing::internal::CaptureStderr();
    sqlite3* db = d.files.db->connection()->db();
    if (c.left == Left::DiedBeforeRender) {
      d.store().commit_order->before_render = [] { throw ProcessDied{}; };
      EXPECT_THROW(pull_from_contact(d.store(), large, 1), ProcessDied);
    } else {
      d.files.renderer->failures = 2;  // the slice's render, and the render in full after it
      d.store().commit_order->before_render = [db] { testing::fill_disk(db); };
      ASSERT_THAT(pull_from_contact(d.store(), large, 1), ::testing::Each(Kind::Applied));
      d.store().commit_order->before_render = nullptr;
      testing::disk_has_room(db);
      ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
    }
    if (c.left != Left::Refused) stop_and_fail_at_start(d);
    ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
    const int cards = fill_bound(d);
    d.restart();  // the render lands
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.files.lagging().empty());
    const std::uint64_t grown = d.in_use() - d.empty, charged = d.charged();
    std::printf("%s: %d filler cards taken; once the render landed both files use %ju bytes more, %ju charged, "
                "bound %ju\n",
                c.name, cards, static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(charged),
                static_cast<std::uintmax_t>(kBound));
    EXPECT_LE(grown, kBound + kSlack) << "the contact made the files grow past its bound";
  }
}

}  // namespace held_room_restart
}  // namespace velk::document
