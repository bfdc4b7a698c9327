// The owner's own edits of its document whose type has a log rule (as its
// identity document has), after a contact relayed into that log many large
// entries that a logged removal names: they count for nothing and are
// stored without a replay, charged to the contact. An edit the rule vouches
// for as the log's last is then written as a card's edit is, reading
// neither the log nor its history; any other goes the whole log's way. Both
// end with the rows a whole replay gives. ds.db and an encrypted
// rendered.db, the default bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "owned_roster.h"
#include "old_edits.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::document {
namespace ruled_local_edit {

using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;

// The owner's roster on a device whose bound is the default, with the time
// of its genesis: the contact's entries are dated after it.
struct Owner : testing::OwnedRoster {
  SyncItem relayed_note(std::int64_t at, int i) const {
    const std::string field = "signers." + std::to_string(i % 2) + ".note";
    return relayed(at, testing::set_field(field.c_str(), cbor::Value::text(std::string(
                                                              testing::kNoteBytes, static_cast<char>('a' + i % 26)))));
  }
  void take(const std::vector<SyncItem>& items, std::size_t page = 1) {
    EXPECT_THAT(pull_from_contact(d.store(), items, page), ::testing::Each(Kind::Applied));
  }
  Result<EditOutcome, StoreError> edit_here(std::int64_t at, const Update& update) {
    return edit(d.store(), EditFilter{FilterPredicate::eq("hash", testing::bytes_of(root))}, update, kPulling,
                static_cast<std::uint64_t>(t0 + at));
  }
};

struct Cost {
  std::uint64_t relay_grown = 0, relay_charged = 0;  // for the contact's relayed entries
  std::int64_t heap_peak = 0;                        // the most above its start over the owner's edits
  int whole_logs = 0;                                // logs the rule judged whole for them
  std::uint64_t wal = 0;                             // rendered.db-wal after them
};

// A removal naming `relays` entries of 50 kB dated from `relays_at` on,
// then those entries, in replies of 50; then ten edits of the owner's
// title, dated 100,000 past the genesis.
Cost owner_edits_after(int relays, std::int64_t relays_at = 100) {
  Owner o;
  ::testing::internal::CaptureStderr();
  std::vector<SyncItem> flood;
  std::vector<Hash> named;
  for (int i = 0; i < relays; ++i) {
    flood.push_back(o.relayed_note(relays_at + i, i));
    named.push_back(flood.back().hash);
  }
  o.take({o.relayed(50, testing::set_field("title", cbor::Value::text("removed")), named)});
  const std::uint64_t start = o.d.in_use(), charged = o.d.charged();
  o.take(flood, 50);
  Cost cost;
  cost.relay_grown = o.d.in_use() - start;
  cost.relay_charged = o.d.charged() - charged;
  const int judged = o.rule->whole_logs;
  for (int i = 0; i < 10; ++i) {
    testing::HeapPeak counting;
    EXPECT_TRUE(o.edit_here(100000 + i, testing::set_field("title", cbor::Value::text("t" + std::to_string(i)))));
    cost.heap_peak = std::max(cost.heap_peak, counting.above_start());
  }
  (void)::testing::internal::GetCapturedStderr();
  cost.whole_logs = o.rule->whole_logs - judged;
  cost.wal = std::filesystem::file_size(o.d.files.dir.path() / "rendered.db-wal");
  EXPECT_TRUE(o.d.files.lagging().empty());
  testing::expect_full_replay(o.d.files, {o.root});
  return cost;
}

TEST(RuledLocalEdit, TheOwnersEditsCostTheSameHoweverManyRelayedEntriesTheLogHolds) {
  constexpr std::int64_t kMoreHeap = std::int64_t{1} << 20;
  constexpr std::uint64_t kMoreWal = std::uint64_t{1} << 20, kSlack = 256 * 1024;
  const Cost flooded = owner_edits_after(150), control = owner_edits_after(0);
  for (const auto& [name, cost] : {std::pair{"150 relayed", flooded}, std::pair{"none relayed", control}}) {
    std::printf("%s: relayed grew %ju bytes, charged %ju; owner's edits: heap peak %jd bytes, %d logs judged "
                "whole, rendered.db-wal %ju bytes\n",
                name, static_cast<std::uintmax_t>(cost.relay_grown), static_cast<std::uintmax_t>(cost.relay_charged),
                static_cast<std::intmax_t>(cost.heap_peak), cost.whole_logs, static_cast<std::uintmax_t>(cost.wal));
  }
  EXPECT_EQ(flooded.whole_logs, 0) << "the owner's edit read and judged the whole log";
  EXPECT_LT(flooded.heap_peak, control.heap_peak + kMoreHeap) << "the owner's edit loaded the relayed entries";
  EXPECT_LE(flooded.wal, control.wal + kMoreWal);
  EXPECT_GT(flooded.relay_grown, std::uint64_t{150} * testing::kNoteBytes);
  EXPECT_GE(flooded.relay_charged + kSlack, flooded.relay_grown) << "the contact's relayed entries grew, not charged";
  EXPECT_LE(flooded.relay_charged, flooded.relay_grown + kSlack);
}

// A removed device may date its entries as it likes: dated after the
// owner's edits to come, they still count for nothing, and the owner's
// edits, placed before them, should cost no more than when they come first.
TEST(RuledLocalEdit, TheOwnersEditsCostTheSameWhenTheRelayedEntriesAreDatedAfterThem) {
  constexpr std::int64_t kMoreHeap = std::int64_t{1} << 20;
  const Cost flooded = owner_edits_after(150, 1000000), control = owner_edits_after(0);
  std::printf("150 relayed dated later: heap peak %jd bytes (%jd with none relayed), %d logs judged whole\n",
              static_cast<std::intmax_t>(flooded.heap_peak), static_cast<std::intmax_t>(control.heap_peak),
              flooded.whole_logs);
  EXPECT_EQ(flooded.whole_logs, 0) << "the owner's edit read and judged the whole log";
  EXPECT_LT(flooded.heap_peak, control.heap_peak + kMoreHeap) << "the owner's edit loaded the relayed entries";
}

// One step: the contact relays an entry, or the owner edits here.
struct Step {
  std::function<void(Owner&, std::vector<Hash>& made)> run;
};

Step relay(std::int64_t at, int i) {
  return {[=](Owner& o, std::vector<Hash>& made) {
    const SyncItem item = o.relayed_note(at, i);
    made.push_back(item.hash);
    o.take({item});
  }};
}
// A removal dated `at` naming the entries made by steps `of`.
Step removal(std::int64_t at, std::vector<std::size_t> of) {
  return {[=](Owner& o, std::vector<Hash>& made) {
    std::vector<Hash> named;
    for (std::size_t i : of) named.push_back(made[i]);
    const SyncItem item = o.relayed(at, testing::set_field("title", cbor::Value::text("rm")), named);
    made.push_back(item.hash);
    o.take({item});
  }};
}
Step local(std::int64_t at, const char* field, const std::string& value) {
  return {[=](Owner& o, std::vector<Hash>& made) {
    auto done = o.edit_here(at, testing::set_field(field, cbor::Value::text(value)));
    ASSERT_TRUE(done);
    made.push_back(done->hash);
  }};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
  int whole_logs;  // logs judged whole over the steps after the first
};

TEST(RuledLocalEdit, EverySequenceEndsWithTheRowsAWholeReplayGives) {
  const Case cases[] = {
      {"the owner's edits in order", {local(10, "title", "a"), local(11, "signers.0.note", "n"), local(12, "title", "b")}, 0},
      {"an edit dated before the last entry, then one after it",
       {relay(10, 0), local(5, "title", "early"), local(20, "signers.1.note", "late")}, 1},
      {"relayed entries a removal names between the owner's edits",
       {relay(30, 0), removal(10, {0}), local(40, "title", "a"), relay(50, 1), removal(60, {3}),
        local(70, "signers.0.note", "b")}, 2},
      {"a removal arriving after the owner's edit it names and one after that",
       {local(10, "title", "a"), local(30, "title", "b"), removal(20, {0}), local(40, "signers.1.note", "c")}, 1},
      {"the owner's edits dated before relayed entries a removal names, then one after them",
       {relay(1000, 0), relay(1001, 1), removal(5, {0, 1}), local(10, "title", "a"), local(20, "signers.0.note", "b"),
        local(2000, "title", "c")}, 1},
      {"a genuine entry dated after the owner's edits, among relayed ones a removal names",
       {relay(1000, 0), removal(5, {0}), relay(1500, 1), relay(2000, 2), removal(6, {3}), local(10, "title", "a"),
        local(20, "signers.1.note", "b"), local(3000, "title", "c")}, 4},
      {"relayed entries a removal names before and after the owner's edits",
       {relay(5, 0), relay(1000, 1), removal(3, {0, 1}), local(10, "title", "a"), relay(2000, 2), removal(4, {4}),
        local(20, "title", "b"), local(1500, "signers.0.note", "c")}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner o;
    std::vector<Hash> made;
    c.steps.front().run(o, made);
    const int judged = o.rule->whole_logs;
    for (std::size_t i = 1; i < c.steps.size(); ++i) c.steps[i].run(o, made);
    EXPECT_EQ(o.rule->whole_logs - judged, c.whole_logs);
    EXPECT_TRUE(o.d.files.lagging().empty());
    testing::expect_full_replay(o.d.files, {o.root});
  }
}

}  // namespace ruled_local_edit
}  // namespace velk::document
