// How far one contact's edits dated in the past reach, on disk and in the
// heap: a contact whose element carries a field named "key" (which the
// renderer writes again in its own column and index), a history whose
// entries are large, and a render made again in full after a piece failed.
// ds.db and an encrypted rendered.db, every signature accepted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contact_cards.h"
#include "old_edits.h"
#include "refusal_bytes.h"
#include "two_databases.h"

namespace velk::document {
namespace old_edit_reach {

using testing::kContact;
using testing::pull_from_contact;
using testing::renumbered;
using Kind = PulledEntryOutcome::Kind;

constexpr std::uint64_t kSlack = 64 * 1024;

struct Device {
  testing::TwoDatabases files;
  explicit Device(std::uint64_t bound) {
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    files.store->contact_bound.bytes = bound;
    testing::register_card(*files.store);
  }
  DocumentStore& store() { return *files.store; }
  std::uint64_t in_use() {
    return files.db->bytes_in_use().value() - testing::refusal_bytes(files.db->connection()->db()) +
           files.rendered.renderer->bytes_in_use();
  }
  std::uint64_t charged() { return files.db->contact_usage(kContact).value().bytes; }
};

// A card of one item and 150 edits of the item dated after its genesis
// (each renders a row of the item); then one edit dated before them that
// adds `bytes` to a field of the item. The bound leaves room for what the
// edit's rows weigh as JSON, so the edit is taken; what it grows must stay
// within the bound all the same.
TEST(OldEditReach, AnOldEditStaysWithinTheBoundWhateverFieldItGrows) {
  constexpr std::uint64_t kBound = std::uint64_t{16} << 20;
  constexpr std::size_t kBytes = 60000;
  for (const char* field : {"text", "key"}) {
    SCOPED_TRACE(field);
    Device d(kBound);
    Hash root;
    std::vector<SyncItem> card{testing::card_genesis(1, &root)};
    for (int j = 0; j < 150; ++j) card.push_back(renumbered(root, 2000 + j, 1, j + 1));
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(d.store(), card, 50), ::testing::Each(Kind::Applied));
    const std::uint64_t before = d.in_use();
    const std::string path = std::string("items.0.") + field;
    const std::vector<SyncItem> old{
        testing::card_edit(root, 1500, testing::set_field(path.c_str(), cbor::Value::text(std::string(kBytes, 'y'))))};
    const auto kinds = pull_from_contact(d.store(), old, 1);
    (void)::testing::internal::GetCapturedStderr();
    const std::uint64_t grown = d.in_use() - before;
    std::printf("items.0.%s of %zu bytes dated before 150 edits: %s; both files grew %ju bytes by it; "
                "%ju charged in all, bound %ju\n",
                field, kBytes, kinds == std::vector<Kind>{Kind::Applied} ? "taken" : "refused",
                static_cast<std::uintmax_t>(grown), static_cast<std::uintmax_t>(d.charged()),
                static_cast<std::uintmax_t>(kBound));
    EXPECT_LE(d.charged(), kBound + kSlack) << "past the bound";
    EXPECT_LE(d.in_use(), kBound + kSlack) << "past the bound";
  }
}

// 32 cards of the contact, each of one item and 8 edits of it after its
// genesis; the bound set 256 KiB above what the contact holds; then one
// reply of an edit dated before each card's edits, each giving the item a
// field "key" of 100,000 bytes. Each card's merge is short enough for the
// slice: the reply must not take the contact further past the bound than
// the same edits dated after the head do.
std::uint64_t past_the_bound(bool before_head) {
  Device d(std::uint64_t{256} << 20);
  std::vector<SyncItem> cards, edits;
  for (int c = 0; c < 32; ++c) {
    Hash root;
    SyncItem genesis = testing::card_genesis(1, &root);
    // Cards told apart by their title.
    {
      cbor::Array list;
      list.push_back(cbor::Value::map({{cbor::Value::text("id"), cbor::Value::text("i0")},
                                       {cbor::Value::text("n"), cbor::Value::integer(0)}}));
      Document doc;
      doc.set("_type", cbor::Value::text("card"));
      doc.set("uid", cbor::Value::bytes(kContact));
      doc.set("time", cbor::Value::integer(1000));
      doc.set("title", cbor::Value::text("card " + std::to_string(c)));
      doc.set("items", cbor::Value::array(std::move(list)));
      doc.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
      genesis = testing::contact_entry(doc, 1000);
      root = genesis.hash;
    }
    cards.push_back(genesis);
    for (int j = 0; j < 8; ++j) cards.push_back(renumbered(root, 2000 + j, 1, j + 1));
    edits.push_back(testing::card_edit(root, before_head ? 1500 : 5000,
                                       testing::set_field("items.0.key", cbor::Value::text(std::string(100000, 'k')))));
  }
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(d.store(), cards, 64), ::testing::Each(Kind::Applied));
  const std::uint64_t bound = d.charged() + 256 * 1024;
  d.store().contact_bound.bytes = bound;
  const std::uint64_t before = d.in_use();
  const auto kinds = pull_from_contact(d.store(), edits, edits.size());
  (void)::testing::internal::GetCapturedStderr();
  std::size_t taken = 0;
  for (Kind k : kinds) taken += k == Kind::Applied;
  const std::uint64_t past = d.charged() > bound ? d.charged() - bound : 0;
  std::printf("32 edits giving an item a 100,000-byte key, %s, 256 KiB below the bound: %zu taken; both files grew "
              "%ju bytes; %ju charged past the bound\n",
              before_head ? "dated before each card's edits" : "in order", taken,
              static_cast<std::uintmax_t>(d.in_use() - before), static_cast<std::uintmax_t>(past));
  return past;
}

TEST(OldEditReach, OldEditsInASliceGoNoFurtherPastTheBoundThanInOrder) {
  const std::uint64_t in_order = past_the_bound(false), old = past_the_bound(true);
  EXPECT_LE(old, in_order + kSlack);
}

// A card whose title weighs 512 KiB and 256 edits of 8 KiB after it; the
// bound set 256 KiB above what the contact holds; then one edit dated before
// them that renders a single small row. Its merge keeps states of the card on
// the way (each as large as the card, one every 65 edits: 1.5 MB) in ds.db:
// the edit must not take the contact further past the bound than an edit in
// order would.
TEST(OldEditReach, WhatAnOldEditsMergeKeepsStaysWithinTheBound) {
  Device d(std::uint64_t{256} << 20);
  Hash root;
  std::vector<SyncItem> card{testing::card_genesis(1, &root)};
  card.push_back(testing::card_edit(root, 1900, testing::set_field("title", cbor::Value::text(std::string(512 * 1024, 't')))));
  for (int j = 0; j < 256; ++j) {
    card.push_back(testing::card_edit(root, 2000 + j, testing::set_field("note", cbor::Value::text(std::string(8 * 1024, static_cast<char>('a' + j % 26))))));
  }
  ::testing::internal::CaptureStderr();
  ASSERT_THAT(pull_from_contact(d.store(), card, 64), ::testing::Each(Kind::Applied));
  const std::uint64_t bound = d.charged() + 256 * 1024;
  d.store().contact_bound.bytes = bound;
  const std::uint64_t ds_before = d.files.db->bytes_in_use().value();
  const auto kinds = pull_from_contact(d.store(), std::vector<SyncItem>{renumbered(root, 1500, 1, 7)}, 1);
  (void)::testing::internal::GetCapturedStderr();
  std::string kept = "?";
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(d.files.db->connection()->db(),
                           "SELECT count(*) || ' states of ' || total(length(state)) || ' bytes' FROM _ds_kept_states",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      kept = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  std::printf("one small edit dated before 257 edits, 256 KiB below the bound: %s; ds.db grew %ju bytes, kept %s; "
              "%ju charged, bound %ju\n",
              kinds == std::vector<Kind>{Kind::Applied} ? "taken" : "refused",
              static_cast<std::uintmax_t>(d.files.db->bytes_in_use().value() - ds_before), kept.c_str(),
              static_cast<std::uintmax_t>(d.charged()), static_cast<std::uintmax_t>(bound));
  EXPECT_LE(d.charged(), bound + std::uint64_t{256} * 1024 + kSlack) << "past the bound by more than an edit in order";
}

// A card's genesis and `edits` edits each setting the title to 200,000
// bytes, pulled once for the run and the slice that each merge an old edit
// into a copy of it.
struct LargeEntries {
  testing::TwoDatabases files;
  Hash root;
  explicit LargeEntries(int edits) {
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    testing::register_card(*files.store);
    std::vector<SyncItem> card{testing::card_genesis(1, &root)};
    for (int j = 0; j < edits; ++j) {
      card.push_back(testing::card_edit(
          root, 2000 + j, testing::set_field("title", cbor::Value::text(std::string(200000, static_cast<char>('a' + j % 26))))));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*files.store, card, 20), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
  }
  static LargeEntries& of(int edits) {
    static std::map<int, std::unique_ptr<LargeEntries>> made;
    auto& history = made[edits];
    if (!history) history = std::make_unique<LargeEntries>(edits);
    return *history;
  }
};

// The heap's peak while one edit dated before a history of `edits` edits,
// each setting the title to 200,000 bytes, is merged, in a run or a slice.
std::int64_t peak_over_large_entries(int edits, bool in_run) {
  LargeEntries& history = LargeEntries::of(edits);
  testing::TwoDatabases d;
  d.open_copy_of(history.files);
  d.store->verifier = std::make_shared<testing::FakeVerifier>();
  testing::register_card(*d.store);
  if (in_run) d.store->merges.in_turn = 0;
  ::testing::internal::CaptureStderr();
  const std::int64_t peak = testing::heap_peak_of_old_edit(*d.store, history.root);
  (void)::testing::internal::GetCapturedStderr();
  return peak;
}

// The heap's peak while one edit dated before a history of `renumbers`
// edits of a card of 20 items is merged in a run whose second piece fails:
// the render made again in full.
std::int64_t peak_of_repair(int renumbers) {
  testing::TwoDatabases d;
  d.store->verifier = std::make_shared<testing::FakeVerifier>();
  testing::register_card(*d.store);
  d.store->merges.in_turn = 0;
  Hash root;
  std::vector<SyncItem> card{testing::card_genesis(20, &root)};
  for (int j = 0; j < renumbers; ++j) card.push_back(renumbered(root, 2000 + j, 20, j + 1));
  ::testing::internal::CaptureStderr();
  EXPECT_THAT(pull_from_contact(*d.store, card, 50), ::testing::Each(Kind::Applied));
  int turns = 0;
  d.store->commit_order->before_render = [&] {
    if (++turns == 3) d.renderer->failures = 1;  // the run's second piece
  };
  const std::int64_t peak = testing::heap_peak_of_old_edit(*d.store, root);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GE(turns, 3) << "no second piece";
  EXPECT_TRUE(d.lagging().empty());
  testing::expect_full_replay(d, {root});
  return peak;
}

struct PeakCase {
  const char* name;
  std::int64_t (*peak)(int);
  int short_history, long_history;
};

// The longer history renders again about twice kMore more than the shorter
// (50 edits of 200 kB, 35 of 20 items of 12 kB): a merge that held it all
// would pass kMore, a bounded one stays far below.
void expect_about_the_same_peak(const PeakCase& c) {
  SCOPED_TRACE(c.name);
  constexpr std::int64_t kMore = std::int64_t{4} << 20;
  const std::int64_t short_peak = c.peak(c.short_history), long_peak = c.peak(c.long_history);
  std::printf("%s: the heap peaked %jd bytes above its start over %d earlier edits, %jd over %d\n", c.name,
              static_cast<std::intmax_t>(short_peak), c.short_history, static_cast<std::intmax_t>(long_peak),
              c.long_history);
  EXPECT_LT(long_peak - short_peak, kMore);
}

TEST(OldEditReach, OneMergeHoldsAboutTheSameWhateverItsEntriesWeigh) {
  const PeakCase cases[] = {
      {"large entries, in a run", [](int n) { return peak_over_large_entries(n, true); }, 10, 60},
      {"large entries, in a slice", [](int n) { return peak_over_large_entries(n, false); }, 10, 60},
  };
  for (const PeakCase& c : cases) expect_about_the_same_peak(c);
}

TEST(OldEditReach, ARenderMadeAgainInFullHoldsAboutTheSameWhateverTheHistory) {
  expect_about_the_same_peak({"a piece fails, rendered again in full", peak_of_repair, 10, 45});
}

}  // namespace old_edit_reach
}  // namespace velk::document
