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
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"
#include "velk/document/store_ops/held_against_bound.h"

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

// A stop: both files closed and opened again, the next `failures` renders
// failing; nothing rendered yet.
void stop(testing::ChargedDevice& d, int failures) {
  d.files.reopen();
  d.files.renderer->failures = failures;
  d.store().verifier = std::make_shared<testing::FakeVerifier>();
  d.store().check_write_rules = true;
  d.store().contact_bound.bytes = kBound;
  testing::register_card(d.store());
}

// The stop, and the next start, whose render in full fails (the disk is
// still full): the root still lags.
void stop_and_fail_at_start(testing::ChargedDevice& d) {
  stop(d, 1);
  render_stale_roots(d.store());
}

using Held = std::map<Hash, std::pair<Bytes, std::uint64_t>>;
Held held_for_later(testing::ChargedDevice& d) {
  std::lock_guard lock(d.store().reservations->mutex);
  return d.store().reservations->held_for_later;
}

// The large card, one its writer may delete.
SyncItem deletable_card(Hash& root) {
  Document card = Document::from_cbor(testing::card_genesis(300, &root, "large").data).value();
  card.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")},
                                      {cbor::Value::text("$delete"), cbor::Value::text("uid")}}));
  SyncItem genesis = testing::contact_entry(card, 1000);
  root = genesis.hash;
  return genesis;
}

// The large card's render, and its render in full, fail while ds.db refuses
// every charge: the room is held, charged to no one. What is held.
Held leave_for_later_refused(testing::ChargedDevice& d, Hash& root) {
  const std::vector<SyncItem> large{deletable_card(root)};
  sqlite3* db = d.files.db->connection()->db();
  d.files.renderer->failures = 2;
  d.store().commit_order->before_render = [db] { testing::fill_disk(db); };
  EXPECT_THAT(pull_from_contact(d.store(), large, 1), ::testing::Each(Kind::Applied));
  d.store().commit_order->before_render = nullptr;
  testing::disk_has_room(db);
  return held_for_later(d);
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
    EXPECT_THAT(held_for_later(d),
                ::testing::ElementsAre(::testing::Pair(root, ::testing::Pair(testing::kContact, ::testing::Gt(0u)))));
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

// Across a stop the room is held as it was, neither lost nor held twice,
// and it goes once the render lands, whatever lands it; a charge ahead
// made after the stop takes its place, and the stop after that holds
// nothing more.
TEST(HeldRoomAcrossAStop, TheRoomHeldGoesOnceTheRenderLands) {
  enum class Then { Lands, Deleted, ChargedAheadThenStop };
  const struct Case {
    const char* name;
    Then then;
  } cases[] = {
      {"the render lands at the next start", Then::Lands},
      {"the contact deletes the card", Then::Deleted},
      {"charged ahead once the disk has room, then a stop", Then::ChargedAheadThenStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ChargedDevice d(kBound);
    Hash root;
    ::testing::internal::CaptureStderr();
    const Held before = leave_for_later_refused(d, root);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_GT(before.at(root).second, 0u);
    stop_and_fail_at_start(d);
    ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
    EXPECT_EQ(held_for_later(d), before) << "the stop changed the room held";
    EXPECT_EQ(held_against_bound(d.store(), testing::kContact), before.at(root).second);
    const std::uint64_t charged = d.charged();
    switch (c.then) {
      case Then::Lands: {
        stop(d, 0);
        const std::uint64_t rendered_before = d.files.rendered.renderer->bytes_in_use();
        render_stale_roots(d.store());
        // Charged what the render grew, nothing of what was held.
        EXPECT_EQ(d.charged() - charged, d.files.rendered.renderer->bytes_in_use() - rendered_before);
        break;
      }
      case Then::Deleted: {
        const std::vector<SyncItem> deletion{testing::card_edit(root, 2000, testing::flag(false))};
        ASSERT_THAT(pull_from_contact(d.store(), deletion, 1), ::testing::Each(Kind::Applied));
        break;
      }
      case Then::ChargedAheadThenStop: {
        // The edit's render in full fails again, ds.db taking charges now.
        d.files.renderer->failures = 1;
        const std::vector<SyncItem> edit{testing::retitled(root, 1)};
        ASSERT_THAT(pull_from_contact(d.store(), edit, 1), ::testing::Each(Kind::Applied));
        ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
        stop_and_fail_at_start(d);
        ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
        const std::uint64_t ahead = d.store().commit_order->credits[root].prepaid;
        EXPECT_GE(ahead, before.at(root).second);
        EXPECT_GE(d.charged() - charged, ahead);
        EXPECT_TRUE(held_for_later(d).empty()) << "charged ahead and held as well";
        d.restart();
        break;
      }
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.files.lagging().empty());
    EXPECT_TRUE(held_for_later(d).empty());
    EXPECT_EQ(held_against_bound(d.store(), testing::kContact), 0u);
    // Nor held by the marks for the start after.
    stop(d, 0);
    render_stale_roots(d.store());
    EXPECT_TRUE(held_for_later(d).empty());
  }
}

// A render that landed, its mark left for the next change to clear: a
// stop there holds nothing for it, though the start renders the root again
// and that render fails.
TEST(HeldRoomAcrossAStop, ARenderThatLandedHoldsNothingAfterAStop) {
  testing::ChargedDevice d(kBound);
  Hash root;
  const std::vector<SyncItem> large{testing::card_genesis(300, &root, "large")};
  ASSERT_THAT(pull_from_contact(d.store(), large, 1), ::testing::Each(Kind::Applied));
  ASSERT_TRUE(d.files.lagging().empty());
  ::testing::internal::CaptureStderr();
  stop_and_fail_at_start(d);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(d.files.lagging(), std::set<Hash>{root});
  EXPECT_TRUE(held_for_later(d).empty());
  EXPECT_EQ(held_against_bound(d.store(), testing::kContact), 0u);
}

}  // namespace held_room_restart
}  // namespace velk::document
