// A contact's entry of a document whose type has a log rule, dated before
// entries of a log longer than a slice replays, is merged by a run beside
// the store's turn: writers go on meanwhile, no transaction reads the whole
// log, the turn never holds the whole history's render, and the rows end
// as a replay of the whole log gives them, whatever order the entries come
// in. ds.db and an encrypted rendered.db.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "contact_rosters.h"
#include "log_reads.h"
#include "old_edits.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document {
namespace ruled_run {

using testing::noted;
using testing::pull_from_contact;
using testing::roster_entry;
using testing::titled;
using Kind = PulledEntryOutcome::Kind;

const std::string kType = "roster";

// A roster whose log runs past what a slice replays: its genesis and
// `entries` in-order entries dated 2000, 2002, ..., small (titles) or of
// 50 kB (notes), taken in replies of 50.
struct LongRoster {
  testing::TwoDatabases files;
  std::shared_ptr<testing::RevocableLog> rule = std::make_shared<testing::RevocableLog>();
  Hash root;
  std::vector<SyncItem> history;

  LongRoster(int entries, bool large, std::size_t in_turn) {
    files.store->verifier = std::make_shared<testing::FakeVerifier>();
    files.store->check_write_rules = true;
    testing::register_rosters(*files.store, rule);
    history.push_back(testing::roster_genesis(kType, &root));
    for (int i = 0; i < entries; ++i) {
      history.push_back(large ? noted(kType, root, at(i), i) : titled(kType, root, at(i), i));
    }
    EXPECT_THAT(pull_from_contact(*files.store, history, 50), ::testing::Each(Kind::Applied));
    files.store->intake_slice = std::chrono::hours(1);
    files.store->merges.in_turn = in_turn;
  }
  static std::int64_t at(int i) { return 2000 + 2 * static_cast<std::int64_t>(i); }
  // An entry dated just after entry `i`.
  SyncItem after_entry(int i, int n = 0) const { return titled(kType, root, at(i) + 1, 100 + n); }
};

TEST(RuledRun, WritersGoOnAndReadersSeeTheRootAsItWasWhileAPastDatedEntryReplays) {
  LongRoster r(40, true, 8);
  const SyncItem earlier = r.after_entry(20);
  const auto before = r.files.db->get_document(r.root).value();
  std::optional<Result<Hash, StoreError>> mine;
  r.files.store->merges.beside_turn = [&](const Hash& root) {
    EXPECT_EQ(root, r.root);
    EXPECT_EQ(r.files.db->get_document(r.root).value(), before);
    EXPECT_FALSE(r.files.db->get_log_entry(earlier.hash).value()) << "the entry was logged before its run commits";
    // The owner's write goes through: the store's turn is not held.
    auto adding = std::async(std::launch::async, [&] { return add(*r.files.store, "note", testing::note("mine"), testing::kAnn); });
    mine = adding.get();
  };
  EXPECT_THAT(pull_from_contact(*r.files.store, std::vector<SyncItem>{earlier}, 1), ::testing::Each(Kind::Applied));
  ASSERT_TRUE(mine) << "the entry was not replayed beside the store's turn";
  ASSERT_TRUE(*mine) << mine->error().display();
  EXPECT_NE(r.files.content_of(mine->value()), "");
  EXPECT_TRUE(r.files.lagging().empty());
  testing::expect_full_replay(r.files, {r.root});
}

// No transaction (each holds the store's turn) reads the whole log, and no
// render the turn hands over holds the whole history; the rule's answer is
// remembered, so the next in-order entry reads no whole log.
TEST(RuledRun, ThePastDatedEntryHoldsTheTurnForAPieceAtATime) {
  // Past what a transaction may read: a piece reads a page of the log.
  constexpr int kEntries = 1200;
  constexpr std::size_t kRowsInOneTurn = 600;
  LongRoster r(kEntries, false, 64);
  r.files.store->merges.render_piece = 32;
  ::testing::internal::CaptureStderr();
  testing::LogReads reads(r.files.db->connection()->db());
  r.files.renderer->most_ops = 0;
  EXPECT_THAT(pull_from_contact(*r.files.store, std::vector<SyncItem>{r.after_entry(10)}, 1),
              ::testing::Each(Kind::Applied));
  EXPECT_LE(reads.most_in_one_transaction(), kRowsInOneTurn) << "a transaction read the whole log";
  EXPECT_LE(r.files.renderer->most_ops.load(), kRowsInOneTurn)
      << "the whole history rendered again in one turn";
  const int judged = r.rule->whole_logs;
  EXPECT_THAT(pull_from_contact(*r.files.store, std::vector<SyncItem>{titled(kType, r.root, 9000, 7)}, 1),
              ::testing::Each(Kind::Applied));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.rule->whole_logs, judged) << "the next in-order entry had the whole log judged again";
  EXPECT_TRUE(r.files.lagging().empty());
  testing::expect_full_replay(r.files, {r.root});
}

// The entries after the long history, in the order they arrive.
using Sequence = std::function<std::vector<SyncItem>(const LongRoster& r)>;

struct Case {
  const char* name;
  Sequence entries;
};

SyncItem removal(const LongRoster& r, std::int64_t time, const std::vector<Hash>& passed) {
  return roster_entry(kType, r.root, time, testing::set_field("title", cbor::Value::text("rm")), passed);
}

TEST(RuledRun, EveryOrderEndsWithTheRowsAWholeReplayGives) {
  const Case cases[] = {
      {"a removal after the entries it passes over",
       [](const LongRoster& r) {
         return std::vector<SyncItem>{removal(r, LongRoster::at(30) + 1, {r.history[5].hash, r.history[12].hash})};
       }},
      {"a removal dated before the head passing over entries arriving after it",
       [](const LongRoster& r) {
         const SyncItem a = r.after_entry(20, 1), b = r.after_entry(22, 2);
         return std::vector<SyncItem>{removal(r, LongRoster::at(10) + 1, {a.hash, b.hash}), a, b};
       }},
      {"a removal arriving after the past-dated entries it passes over",
       [](const LongRoster& r) {
         const SyncItem a = r.after_entry(20, 1), b = r.after_entry(22, 2);
         return std::vector<SyncItem>{a, b, removal(r, LongRoster::at(25) + 1, {a.hash, b.hash})};
       }},
      {"an earlier entry arriving last",
       [](const LongRoster& r) {
         return std::vector<SyncItem>{r.after_entry(30, 1), noted(kType, r.root, 9000, 3), r.after_entry(3, 2)};
       }},
      {"a copy of a past-dated entry",
       [](const LongRoster& r) {
         const SyncItem a = r.after_entry(15, 1);
         return std::vector<SyncItem>{a, r.after_entry(16, 2), a};
       }},
  };
  for (const Case& c : cases) {
    for (const std::size_t page : {std::size_t{1}, std::size_t{50}}) {
      SCOPED_TRACE(std::string(c.name) + (page == 1 ? ", one entry a reply" : ", in one reply"));
      LongRoster r(40, false, 8);
      r.files.store->merges.render_piece = 8;
      int runs = 0;
      r.files.store->merges.beside_turn = [&](const Hash&) { ++runs; };
      const auto outcomes = pull_from_contact(*r.files.store, c.entries(r), page);
      EXPECT_THAT(outcomes, ::testing::Each(::testing::AnyOf(Kind::Applied, Kind::AlreadyKnown)));
      EXPECT_GE(runs, 1) << "no entry was replayed beside the turn";
      EXPECT_TRUE(r.files.lagging().empty());
      testing::expect_full_replay(r.files, {r.root});
    }
  }
}

// A render of the run that fails leaves rendered.db as it was and the root
// marked; a restart renders it in full, as does the next entry.
TEST(RuledRun, AFailedRenderIsMendedInFull) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "mended at the restart" : "mended by the next entry");
    LongRoster r(40, false, 8);
    int runs = 0;
    r.files.store->merges.beside_turn = [&](const Hash&) { ++runs; };
    const auto before = r.files.dump();
    r.files.renderer->failures = 2;  // the render, and the render in full after it
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(*r.files.store, std::vector<SyncItem>{r.after_entry(20)}, 1),
                ::testing::Each(Kind::Applied));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(r.files.lagging(), std::set<Hash>{r.root});
    EXPECT_TRUE(r.files.dump() == before) << "a failed render left rows half-written";
    if (restart) {
      r.files.reopen();
      r.files.store->verifier = std::make_shared<testing::FakeVerifier>();
      r.files.store->check_write_rules = true;
      testing::register_rosters(*r.files.store, r.rule);
      render_stale_roots(*r.files.store);
      EXPECT_TRUE(r.files.db->render_stale_roots().value().empty());
    } else {
      EXPECT_THAT(pull_from_contact(*r.files.store, std::vector<SyncItem>{r.after_entry(21, 1)}, 1),
                  ::testing::Each(Kind::Applied));
    }
    (void)::testing::internal::GetCapturedStderr();
    if (!restart) {
      EXPECT_TRUE(r.files.lagging().empty());
    }
    testing::expect_full_replay(r.files, {r.root});
  }
}

}  // namespace ruled_run
}  // namespace velk::document
