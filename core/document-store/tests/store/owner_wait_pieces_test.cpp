// The owner's identity-like document with a long history, and a contact that
// relays one entry of it dated near its start (a removed device's, say):
// the run renders the history again in pieces, a turn each, so that a
// writer waits for one piece. The owner edits as the first piece renders:
// an edit of another document of its own, and an edit of this very one.
// Neither should wait for more than a piece or two of the contact's render.
// The owner's row shows the edit once it returns, and the history ends as a
// whole replay of the log renders it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "owned_roster.h"
#include "whole_replay.h"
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

TEST(OwnerWaitBesidePieces, TheOwnersEditWaitsForAPieceNotForTheWholeRender) {
  const struct Case {
    const char* name;
    bool same_root;
    int at_piece;  // the run's render the edit starts at; 0: its last (the pieces made)
    const char* field;  // the field it sets, and its JSON path in the rendered row
    const char* path;
  } cases[] = {
      {"an edit of another document", false, 1, "title", "$.title"},
      {"an edit of the document the run renders", true, 1, "title", "$.title"},
      // The pieces have all been made, and the edit changes rows of the
      // history they render: it commits between the last and the end.
      {"a signer's edit of the document at the last piece", true, 0, "signers.0.note", "$.signers[0].note"},
  };
  int renders = 0;  // of the run, as the first case counts them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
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
    std::string rendered;  // the field the edit sets, rendered once it returned
    Clock::time_point started;
    r.d.store().merges.beside_turn = [&](const Hash&) { replayed = true; };
    std::promise<void> in_line;
    std::once_flag told;
    if (c.at_piece == 0) {
      r.d.store().commit_order->on_wait = [&] { std::call_once(told, [&] { in_line.set_value(); }); };
    }
    r.d.store().commit_order->before_render = [&] {
      if (std::this_thread::get_id() != runs_thread || !replayed) return;
      ++pieces;
      if (ended) {
        if (ended->wait_for(std::chrono::seconds(0)) != std::future_status::ready) ++pieces_waited;
        return;
      }
      if (pieces < (c.at_piece != 0 ? c.at_piece : renders)) return;
      started = Clock::now();
      const Hash target = c.same_root ? r.root : *other_root;
      const std::string table = c.same_root ? "roster" : "list";
      ended = std::async(std::launch::async, [&r, &rendered, &c, target, table] {
                auto done = edit(r.d.store(), testing::by(target), testing::set_field(c.field, cbor::Value::text("own")),
                                 kPulling, static_cast<std::uint64_t>(r.t0 + 10000000));
                EXPECT_TRUE(done) << done.error().display();
                const auto at = Clock::now();
                const auto values = r.d.files.rendered_rows("SELECT json_extract(content, '" + std::string(c.path) +
                                                            "') FROM " + table + " WHERE hex(hash) = upper('" +
                                                            target.hex() + "')");
                if (!values.empty()) rendered = values.front();
                return at;
              }).share();
      // The edit at the last piece is in line for the store's turn before
      // the run asks for its next one.
      if (c.at_piece == 0) {
        ASSERT_EQ(in_line.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
      }
    };
    const auto run_started = Clock::now();
    EXPECT_THAT(pull_from_contact(r.d.store(), std::vector<SyncItem>{early}, 1), ::testing::Each(Kind::Applied));
    const auto run_took = Clock::now() - run_started;
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended.has_value()) << "the run rendered too little beside the turn";
    const auto waited = ended->get() - started;
    r.d.store().commit_order->before_render = nullptr;
    r.d.store().commit_order->on_wait = nullptr;
    if (renders == 0) renders = pieces;
    std::printf("%s: the owner's edit waited %.1f ms, behind %d of the run's %d renders (the run took %.1f ms)\n",
                c.name, millis(waited), pieces_waited, pieces, millis(run_took));
    EXPECT_GT(pieces, 4) << "the render went out in too few pieces to tell";
    EXPECT_LE(pieces_waited, 2) << "the owner's edit waited for the contact's whole render";
    EXPECT_EQ(rendered, "own") << "the owner's edit was not rendered when it returned";
    EXPECT_TRUE(r.d.files.lagging().empty());
    testing::expect_whole_replay(r.d.files, r.root);
  }
}

}  // namespace owner_wait_pieces
}  // namespace velk::document
