// The owner's identity-like document with a long history, and a contact that
// relays one entry of it dated near its start (a removed device's, say):
// the run renders the history again in pieces, a turn each, so that a
// writer waits for one piece. The owner edits as the first piece renders:
// an edit of another document of its own, and an edit of this very one.
// Neither should wait for more than a piece or two of the contact's render.
// Disabled: fails today. The run keeps the root's queue through all its
// pieces: with 1,500 entries of 2 KB the owner's edit of this document
// waits 1,041 ms behind 47 of 48 renders (Release), 4.7 ms for another one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "owned_roster.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/edit.h"

namespace velk::document {
namespace owner_wait_pieces {

using testing::kPulling;
using testing::pull_from_contact;
using Kind = PulledEntryOutcome::Kind;
using Clock = std::chrono::steady_clock;

constexpr int kHistory = 1500;
constexpr std::size_t kNote = 2000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(OwnerWaitBesidePieces, DISABLED_TheOwnersEditWaitsForAPieceNotForTheWholeRender) {
  for (const bool same_root : {false, true}) {
    SCOPED_TRACE(same_root ? "an edit of the document the run renders" : "an edit of another document");
    testing::OwnedRoster r;
    Document other;
    other.set("uid", cbor::Value::bytes(kPulling));
    other.set("title", cbor::Value::text("other"));
    other.set("write", cbor::Value::map({{cbor::Value::text("*"), cbor::Value::text("uid")}}));
    auto other_root = add(r.d.store(), "list", std::move(other), kPulling);
    ASSERT_TRUE(other_root);
    std::vector<SyncItem> items;
    for (int i = 0; i < kHistory; ++i) {
      const std::string field = "signers." + std::to_string(i % 2) + ".note";
      items.push_back(r.relayed(1000 + 2 * static_cast<std::int64_t>(i),
                                testing::set_field(field.c_str(), cbor::Value::text(std::string(kNote, 'a' + i % 26)))));
    }
    ::testing::internal::CaptureStderr();
    ASSERT_THAT(pull_from_contact(r.d.store(), items, 100), ::testing::Each(Kind::Applied));
    const SyncItem early = r.relayed(1001, testing::set_field("title", cbor::Value::text("early")));
    const auto runs_thread = std::this_thread::get_id();
    int pieces = 0, pieces_waited = 0;
    bool replayed = false;
    std::optional<std::shared_future<Clock::time_point>> ended;
    Clock::time_point started;
    r.d.store().merges.beside_turn = [&](const Hash&) { replayed = true; };
    r.d.store().commit_order->before_render = [&] {
      if (std::this_thread::get_id() != runs_thread || !replayed) return;
      ++pieces;
      if (ended) {
        if (ended->wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++pieces_waited;
        return;
      }
      started = Clock::now();
      const Hash target = same_root ? r.root : *other_root;
      ended = std::async(std::launch::async, [&r, target] {
                auto done = edit(r.d.store(), testing::by(target), testing::set_field("title", cbor::Value::text("own")),
                                 kPulling, static_cast<std::uint64_t>(r.t0 + 10000000));
                EXPECT_TRUE(done) << done.error().display();
                return Clock::now();
              }).share();
    };
    const auto run_started = Clock::now();
    EXPECT_THAT(pull_from_contact(r.d.store(), std::vector<SyncItem>{early}, 1), ::testing::Each(Kind::Applied));
    const auto run_took = Clock::now() - run_started;
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended.has_value()) << "the run rendered nothing beside the turn";
    const auto waited = ended->get() - started;
    r.d.store().commit_order->before_render = nullptr;
    std::printf("%s: the owner's edit waited %.1f ms, behind %d of the run's %d renders (the run took %.1f ms)\n",
                same_root ? "the same document" : "another document", millis(waited), pieces_waited, pieces,
                millis(run_took));
    EXPECT_GT(pieces, 4) << "the render went out in too few pieces to tell";
    EXPECT_LE(pieces_waited, 2) << "the owner's edit waited for the contact's whole render";
  }
}

}  // namespace owner_wait_pieces
}  // namespace velk::document
