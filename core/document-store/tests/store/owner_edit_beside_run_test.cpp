// The owner edits its own document whose type has a log rule (as its
// identity document has) while a contact's entry dated among its earlier
// entries is merged by a run beside the store's turn: the owner's edit
// goes through while the run replays, the run starts over and ends with
// both, the contact is charged for its entry once, and the rows end as a
// replay of the whole log gives them. ds.db and an encrypted rendered.db,
// the default bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "charged_device.h"
#include "contact_rosters.h"
#include "owned_roster.h"
#include "old_edits.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::document {
namespace owner_edit_beside_run {

using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;
using Clock = std::chrono::steady_clock;

// Long enough for any one edit on a busy machine: an edit still waiting
// then waits for the run.
constexpr auto kEditGoesThrough = std::chrono::seconds(30);
constexpr int kHistory = 300;

// The owner's roster with a history of kHistory small entries dated 1000,
// 1002, ... past its genesis, relayed by the contact, each a signer's note
// (a row of its own rendered again by a merge); entries dated among them
// take a run.
struct OwnRoster : testing::OwnedRoster {
  std::vector<Hash> history;

  OwnRoster() {
    std::vector<SyncItem> items;
    for (int i = 0; i < kHistory; ++i) {
      std::string note = "h";
      note += std::to_string(i);
      const std::string field = "signers." + std::to_string(i % 2) + ".note";
      items.push_back(relayed(at(i), testing::set_field(field.c_str(), cbor::Value::text(std::move(note)))));
      history.push_back(items.back().hash);
    }
    EXPECT_THAT(pull_from_contact(d.store(), items, 50), ::testing::Each(Kind::Applied));
    d.store().intake_slice = std::chrono::hours(1);
    d.store().merges.in_turn = 8;
    d.store().merges.render_piece = 32;
  }
  static std::int64_t at(int i) { return 1000 + 2 * static_cast<std::int64_t>(i); }

  // A large note dated just after history entry `i`.
  SyncItem past_note(int i) const {
    return relayed(at(i) + 1, testing::set_field("signers.1.note",
                                                 cbor::Value::text(std::string(testing::kNoteBytes, 'p'))));
  }
  // A removal dated just after history entry `i`, passing over entries 20 to 29.
  SyncItem past_removal(int i) const {
    std::vector<Hash> named(history.begin() + 20, history.begin() + 30);
    return relayed(at(i) + 1, testing::set_field("title", cbor::Value::text("removed")), named);
  }
  // The owner's edit here, dated `n` after everything else.
  Result<EditOutcome, StoreError> edit_here(int n) {
    std::string note = "own";
    note += std::to_string(n);
    return edit(d.store(), EditFilter{FilterPredicate::eq("hash", testing::bytes_of(root))},
                testing::set_field("signers.0.note", cbor::Value::text(std::move(note))), kPulling,
                static_cast<std::uint64_t>(t0 + 1000000 + n));
  }
  bool logged(const Hash& hash) { return d.files.db->get_log_entry(hash).value().has_value(); }
};

// An edit of the owner started on another thread, and when it ended.
struct OwnersEdit {
  using Ended = std::pair<Result<EditOutcome, StoreError>, Clock::time_point>;
  std::shared_future<Ended> done;
  Clock::time_point started;

  static OwnersEdit start(OwnRoster& r, int n) {
    OwnersEdit e;
    e.started = Clock::now();
    e.done = std::async(std::launch::async, [&r, n] {
               auto outcome = r.edit_here(n);
               return Ended{std::move(outcome), Clock::now()};
             }).share();
    return e;
  }
  bool ended() const { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Whether it ends before kEditGoesThrough.
  bool ends_in_time() const { return done.wait_for(kEditGoesThrough) == std::future_status::ready; }
  Clock::duration took() const { return done.get().second - started; }
  Hash hash() const {
    const auto& outcome = done.get().first;
    EXPECT_TRUE(outcome) << outcome.error().display();
    return outcome ? outcome->hash : Hash{};
  }
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The owner edits each time the run starts replaying, up to `edits` times:
// each edit ends while the run is held there, and makes it start over; past
// a few tries the run replays in its turn, where no edit comes between.
TEST(OwnerEditBesideRun, TheOwnersEditGoesThroughWhileAContactsRunReplays) {
  const struct Case {
    const char* name;
    bool removal;
    int edits;
    int replays_beside;  // the run's replays beside the turn
  } cases[] = {
      {"a past-dated note, one edit", false, 1, 2},
      {"a past-dated removal, one edit", true, 1, 2},
      {"a past-dated note, an edit on every try", false, 5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnRoster r;
    const SyncItem entry = c.removal ? r.past_removal(100) : r.past_note(100);
    std::vector<OwnersEdit> edits;
    int replays = 0;
    r.d.store().merges.beside_turn = [&](const Hash& root) {
      EXPECT_EQ(root, r.root);
      ++replays;
      if (static_cast<int>(edits.size()) == c.edits) return;
      edits.push_back(OwnersEdit::start(r, static_cast<int>(edits.size())));
      EXPECT_TRUE(edits.back().ends_in_time()) << "the owner's edit waited for the contact's run";
    };
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(r.d.store(), std::vector<SyncItem>{entry}, 1), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(replays, c.replays_beside);
    EXPECT_TRUE(r.logged(entry.hash));
    EXPECT_FALSE(r.d.files.db->is_refused(entry.hash).value());
    for (OwnersEdit& e : edits) {
      std::printf("%s: the owner's edit took %.1f ms\n", c.name, millis(e.took()));
      EXPECT_TRUE(r.logged(e.hash()));
    }
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_full_replay(r.d.files, {r.root});
  }
}

// The contact's charge for its entry is the same whether the owner's edit
// made its run start over or came after it.
TEST(OwnerEditBesideRun, ARunStartedOverChargesTheContactOnce) {
  constexpr std::int64_t kSlack = 64 * 1024;
  const auto take = [](bool owner_meanwhile) -> std::int64_t {
    OwnRoster r;
    const SyncItem entry = r.past_note(100);
    std::optional<OwnersEdit> mine;
    r.d.store().merges.beside_turn = [&](const Hash&) {
      if (!owner_meanwhile || mine) return;
      mine = OwnersEdit::start(r, 0);
      EXPECT_TRUE(mine->ends_in_time()) << "the owner's edit waited for the contact's run";
    };
    const std::uint64_t charged = r.d.charged();
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(r.d.store(), std::vector<SyncItem>{entry}, 1), ::testing::Each(Kind::Applied));
    if (!owner_meanwhile) {
      EXPECT_TRUE(r.edit_here(0));
    }
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(mine.has_value(), owner_meanwhile);
    if (mine) {
      EXPECT_TRUE(r.logged(mine->hash()));
    }
    EXPECT_FALSE(r.d.files.db->is_refused(entry.hash).value());
    EXPECT_TRUE(r.logged(entry.hash));
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_full_replay(r.d.files, {r.root});
    return static_cast<std::int64_t>(r.d.charged() - charged);
  };
  const std::int64_t meanwhile = take(true), after = take(false);
  std::printf("the contact was charged %jd bytes with the owner's edit during its run, %jd with it after\n",
              static_cast<std::intmax_t>(meanwhile), static_cast<std::intmax_t>(after));
  EXPECT_GT(after, static_cast<std::int64_t>(testing::kNoteBytes));
  EXPECT_NEAR(meanwhile, after, kSlack) << "the run started over and charged the contact again";
}

// The owner edits as the run starts replaying, or once it has committed,
// while its history renders again in pieces: the edit waits for none of
// the replay, and lands after the pieces; the rows end as a whole replay
// gives them.
TEST(OwnerEditBesideRun, WhatTheOwnersEditWaitsForOfAContactsRun) {
  for (const bool at_replay : {true, false}) {
    SCOPED_TRACE(at_replay ? "as the run replays" : "as the run renders in pieces");
    OwnRoster r;
    r.d.store().merges.render_piece = 8;
    const SyncItem entry = r.past_note(10);
    bool replaying = false;
    int renders_before_it = 0;  // the run's renders the edit waited for
    const auto runs_thread = std::this_thread::get_id();
    std::optional<OwnersEdit> mine;
    r.d.store().merges.beside_turn = [&](const Hash&) {
      replaying = true;
      if (at_replay && !mine) mine = OwnersEdit::start(r, 0);
    };
    r.d.store().commit_order->before_render = [&] {
      if (std::this_thread::get_id() != runs_thread) return;
      if (mine && !mine->ended()) ++renders_before_it;
      // The run's first render, its turn held: the edit waits at least for it.
      if (replaying && !mine) mine = OwnersEdit::start(r, 0);
    };
    const auto started = Clock::now();
    ::testing::internal::CaptureStderr();
    EXPECT_THAT(pull_from_contact(r.d.store(), std::vector<SyncItem>{entry}, 1), ::testing::Each(Kind::Applied));
    (void)::testing::internal::GetCapturedStderr();
    const auto run_took = Clock::now() - started;
    ASSERT_TRUE(mine.has_value()) << "the run did not replay beside the turn";
    ASSERT_TRUE(mine->ends_in_time());
    r.d.store().commit_order->before_render = nullptr;
    std::printf("%s: the owner's edit took %.1f ms, behind %d of the run's renders; the run took %.1f ms\n",
                at_replay ? "as the run replays" : "as the run renders in pieces", millis(mine->took()),
                renders_before_it, millis(run_took));
    if (at_replay) {
      EXPECT_EQ(renders_before_it, 0) << "the owner's edit waited for the run's render";
    }
    EXPECT_TRUE(r.logged(mine->hash()));
    EXPECT_TRUE(r.logged(entry.hash));
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_full_replay(r.d.files, {r.root});
  }
}

}  // namespace owner_edit_beside_run
}  // namespace velk::document
