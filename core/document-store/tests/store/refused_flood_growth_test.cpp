// A contact at its bound keeps sending edits dated before a card's head,
// each needing a merge that is weighed and refused. What the files grow on
// disk by them is what the contact is charged, and the record of its
// refusals, which is kept apart within the contact's own shares: weighing a
// merge that is then refused leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_cards.h"
#include "refusal_bytes.h"

namespace velk::document {
namespace refused_flood_growth {

using testing::pull_from_contact;
using testing::renumbered;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kBound = std::uint64_t{2} << 20;
// Pages SQLite adds beside what is charged: the charges' own rows, marks.
constexpr std::uint64_t kSlack = 64 * 1024;

std::uint64_t pragma(sqlite3* db, const char* name) {
  sqlite3_stmt* stmt = nullptr;
  std::uint64_t value = 0;
  const std::string sql = std::string("PRAGMA ") + name;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    value = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
  } else {
    ADD_FAILURE() << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return value;
}

// A card of 20 items of 12,000 bytes and 300 title edits, then 150 edits of
// every item dated before the head, 20 to a reply, merged in runs beside
// the turn: one or two are taken, the rest refused as over the bound. Both
// files are weighed on disk, from the empty device on and over the flood
// alone (what the card was charged hides nothing of it): pages left free by
// what was weighed and undone count.
TEST(RefusedFlood, WhatTheFilesGrowOnDiskIsChargedOrTheContactsRefusalRecord) {
  testing::ChargedDevice d(kBound);
  const std::uint64_t empty = d.on_disk();
  Hash root;
  const auto card = testing::card_with_titles(20, 300, &root);
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(d.store(), card, 30), ::testing::Each(Kind::Applied));
  const std::uint64_t charged_card = d.charged(), card_on_disk = d.on_disk();
  std::vector<SyncItem> edits;
  for (int j = 0; j < 150; ++j) edits.push_back(renumbered(root, 2000 + j, 20, j + 1));
  const auto kinds = pull_from_contact(d.store(), edits, 20);
  (void)::testing::internal::GetCapturedStderr();
  const auto applied = std::count(kinds.begin(), kinds.end(), Kind::Applied);
  const auto over = std::count(kinds.begin(), kinds.end(), Kind::OverBound);
  sqlite3* ds = d.files.db->connection()->db();
  const std::uint64_t on_disk = d.on_disk(), grown = on_disk - empty, refusals = testing::refusal_bytes(ds),
                      free_pages = pragma(ds, "freelist_count") * pragma(ds, "page_size"), charged = d.charged();
  const std::uint64_t flood_grown = on_disk - card_on_disk, flood_charged = charged - charged_card;
  std::printf("%td taken, %td over the bound: both files grew %ju bytes on disk (ds.db: %ju of refusals, %ju free); "
              "%ju charged (%ju for the card); the flood grew them %ju, charged %ju\n",
              applied, over, static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(refusals),
              static_cast<std::uintmax_t>(free_pages), static_cast<std::uintmax_t>(charged),
              static_cast<std::uintmax_t>(charged_card), static_cast<std::uintmax_t>(flood_grown),
              static_cast<std::uintmax_t>(flood_charged));
  EXPECT_GT(over, 100);
  EXPECT_LE(charged, kBound + kSlack);
  EXPECT_LE(grown, charged + refusals + kSlack) << "grown on disk and not charged";
  EXPECT_LE(flood_grown, flood_charged + refusals + kSlack) << "the flood grew the files on disk and was not charged";
}

}  // namespace refused_flood_growth
}  // namespace velk::document
