// What a contact's entries make ds.db and rendered.db grow is charged to it
// on every road: a slice and its render, edits dated before the head merged
// in a run beside the turn and their render in pieces, and a render made
// again in full after it failed or after the process died between the two
// commits. ds.db and an encrypted rendered.db, every signature accepted, the
// contact's bound lowered to 2 MiB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"
#include "old_edits.h"

namespace velk::document {
namespace old_edit_charge {

using testing::card_with_titles;
using testing::kContact;
using testing::kItemText;
using testing::pull_from_contact;
using testing::renumbered;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{2} << 20;
// Pages SQLite adds beside what is charged: the charges' own rows, marks.
constexpr std::uint64_t kSlack = 64 * 1024;

using Device = testing::ChargedDevice;

std::size_t count(const std::vector<Kind>& kinds, Kind kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

struct Flood {
  const char* name;
  int items;  // of 12,000 bytes, each edit sets "n" of them all
  int edits;
  std::size_t page;  // edits to a reply
};

struct Taken {
  std::size_t applied = 0, over = 0;
  std::uint64_t grown = 0, charged = 0;
};

// The contact's card (its genesis and 300 title edits), pulled once for
// both floods.
struct TitledCard {
  Device device{kBound};
  Hash root;
  explicit TitledCard(int items) {
    const auto card = card_with_titles(items, 300, &root);
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(device.store(), card, 30), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
  }
};

// A copy of the contact's card, then its flood of edits of the items, dated
// after the head or before it (2000 + j).
Taken flood(const Flood& f, TitledCard& titled, bool before_head) {
  Device d(kBound);
  d.open_copy_of(titled.device);
  const Hash root = titled.root;
  ::testing::internal::CaptureStderr();
  const std::uint64_t rendered_before = d.files.rendered.renderer->bytes_in_use();
  std::vector<SyncItem> edits;
  for (int j = 0; j < f.edits; ++j) edits.push_back(renumbered(root, before_head ? 2000 + j : 4000 + j, f.items, j + 1));
  const auto kinds = pull_from_contact(d.store(), edits, f.page);
  (void)::testing::internal::GetCapturedStderr();
  Taken t{count(kinds, Kind::Applied), count(kinds, Kind::OverBound), d.in_use() - d.empty, d.charged()};
  std::printf("%s, %s: %zu taken, %zu over the bound; rendered.db grew %ju bytes by the edits, both files %ju; "
              "%ju charged\n",
              f.name, before_head ? "dated before the head" : "in order", t.applied, t.over,
              static_cast<std::uintmax_t>(d.files.rendered.renderer->bytes_in_use() - rendered_before),
              static_cast<std::uintmax_t>(t.grown), static_cast<std::uintmax_t>(t.charged));
  EXPECT_EQ(t.applied + t.over, kinds.size());
  return t;
}

// In order, the edits are refused once the bound is reached. Dated before
// the head, each reply's merge renders again what its edits change: that
// is charged as well, the run that would cross the bound stops at the edit
// that crosses it, and the contact ends no further past the bound than in
// order.
TEST(OldEditCharge, WhatAContactsEditsGrowIsChargedWhereverTheyAreDated) {
  const Flood floods[] = {{"one item", 1, 600, 30}, {"twenty items", 20, 150, 20}};
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    TitledCard titled(f.items);
    const Taken in_order = flood(f, titled, false), old = flood(f, titled, true);
    // What one edit renders: an item row for each item it sets.
    const std::uint64_t entry_rows = static_cast<std::uint64_t>(f.items) * kItemText;
    for (const Taken& t : {in_order, old}) {
      EXPECT_GT(t.over, 0u);
      EXPECT_GE(t.charged + kSlack, t.grown) << "grown and not charged";
    }
    EXPECT_LE(old.charged, in_order.charged + 2 * entry_rows + kSlack)
        << "past the bound by more than in order and the edit that crossed it";
  }
}

// An edit dated before a long history that makes an item larger makes every
// later row of that item larger: rendering it again grows rendered.db by far
// more than the edit weighs. Where that would take the contact past its
// bound, the edit is refused as over it; with room for it, it is taken and
// what it grew is charged.
TEST(OldEditCharge, AnEditThatGrowsTheWholeHistoryPastTheBoundIsRefused) {
  struct Room {
    std::uint64_t bound;
    Kind kind;
  };
  for (const Room& r : {Room{std::uint64_t{8} << 20, Kind::OverBound}, Room{std::uint64_t{64} << 20, Kind::Applied}}) {
    SCOPED_TRACE("bound " + std::to_string(r.bound));
    Device d(r.bound);
    Hash root;
    std::vector<SyncItem> card{testing::card_genesis(1, &root)};
    for (int j = 0; j < 150; ++j) card.push_back(renumbered(root, 2000 + j, 1, j + 1));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
    const std::vector<SyncItem> larger{
        testing::card_edit(root, 1500, testing::set_field("items.0.text", cbor::Value::text(std::string(80000, 'y'))))};
    const std::uint64_t before = d.in_use(), charged_before = d.charged();
    const auto kinds = pull_from_contact(d.store(), larger, 1);
    (void)::testing::internal::GetCapturedStderr();
    const std::uint64_t grown = d.in_use() - before, charged = d.charged();
    std::printf("bound %ju: the edit %s; both files grew %ju bytes by it, %ju charged for it, %ju in all\n",
                static_cast<std::uintmax_t>(r.bound), kinds == std::vector<Kind>{Kind::Applied} ? "taken" : "refused",
                static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(charged - charged_before),
                static_cast<std::uintmax_t>(charged));
    EXPECT_EQ(kinds, std::vector<Kind>{r.kind});
    EXPECT_GE(charged - charged_before + kSlack, grown) << "grown and not charged";
    EXPECT_LE(charged, r.bound + kSlack) << "past the bound";
  }
}

// A merge's render that fails, or a process that dies before it or between
// its pieces, is made again in full from ds.db, at once or at the next
// start: what that render grows is charged to the contact whose entries
// made it.
enum class Fate { FailsOnce, FailsTwiceThenRestart, DiesBeforeRender, DiesBetweenPieces };

struct ProcessDied {};

TEST(OldEditCharge, ARenderMadeAgainInFullIsChargedToTheContact) {
  for (const Fate fate : {Fate::FailsOnce, Fate::FailsTwiceThenRestart, Fate::DiesBeforeRender, Fate::DiesBetweenPieces}) {
    SCOPED_TRACE("fate " + std::to_string(static_cast<int>(fate)));
    Device d(std::uint64_t{256} << 20);
    d.store().merges.in_turn = 0;  // every merge a run
    d.store().merges.render_piece = 8;
    Hash root;
    const auto card = card_with_titles(4, 20, &root);
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), card, 30), ::testing::Each(Kind::Applied));
    std::vector<SyncItem> edits;
    for (int j = 0; j < 10; ++j) edits.push_back(renumbered(root, 2000 + j, 4, j + 1));
    const std::uint64_t start = d.in_use(), charged_before = d.charged();

    // The reply's slice ends before the edits, which go to a run: its turn
    // renders nothing. The run's commit renders next, then its pieces.
    int turns = 0;
    const auto dies_at = [&](int turn) {
      d.store().commit_order->before_render = [&turns, turn] {
        if (++turns == turn) throw ProcessDied{};
      };
    };
    switch (fate) {
      case Fate::FailsOnce: d.files.renderer->failures = 1; break;
      case Fate::FailsTwiceThenRestart: d.files.renderer->failures = 2; break;
      case Fate::DiesBeforeRender: dies_at(2); break;
      case Fate::DiesBetweenPieces: dies_at(4); break;
    }
    if (fate == Fate::DiesBeforeRender || fate == Fate::DiesBetweenPieces) {
      EXPECT_THROW(pull_from_contact(d.store(), edits, edits.size()), ProcessDied);
    } else {
      EXPECT_THAT(pull_from_contact(d.store(), edits, edits.size()), ::testing::Each(Kind::Applied));
    }
    if (fate != Fate::FailsOnce) d.restart();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.files.lagging().empty());
    const std::uint64_t grown = d.in_use() - start, charged = d.charged() - charged_before;
    std::printf("fate %d: both files grew %ju bytes, %ju charged\n", static_cast<int>(fate),
                static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(charged));
    EXPECT_GE(grown, 10u * 4 * kItemText) << "the edits' item rows were not rendered";
    EXPECT_GE(charged + kSlack, grown) << "grown and not charged";
    testing::expect_full_replay(d.files, {root});
  }
}

}  // namespace old_edit_charge
}  // namespace velk::document
