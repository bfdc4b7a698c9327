// A merge too long for a slice replays beside the store's turn, in a run of
// its root's entries: writers do not wait for it, a reader sees the root as
// it was until the run commits, and what changes the root meanwhile makes
// the run start over, as if it had come first.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "old_edits.h"
#include "velk/document/store_ops/add.h"
#include "velk/document/store_ops/trash.h"

namespace velk::document {
namespace {

using testing::edit_time;
using testing::FarNode;
using testing::kAnn;
using testing::note;
using testing::TwoDatabases;
using Kind = PulledEntryOutcome::Kind;

const Bytes kRunBob(32, 0xb1);

// A near node holding a note with a long log; the run threshold set so low
// that any merge is a run.
struct LongNote {
  FarNode far;
  TwoDatabases near;
  Hash root;
  std::vector<SyncItem> log;

  explicit LongNote(int edits) {
    log = testing::edited_note(far, "long", edits, &root);
    testing::take_in_pages(near, log, 200);
    near.store->intake_slice = std::chrono::hours(1);
    near.store->merges.in_turn = 0;
  }
};

TEST(MergeRun, WritersGoOnAndReadersSeeTheRootAsItWasWhileTheRunReplays) {
  LongNote n(40);
  const SyncItem old = testing::old_edit(n.far, n.root, edit_time(0) + 1, 0);
  const auto before = n.near.db->get_document(n.root).value();
  std::optional<Result<Hash, StoreError>> mine;
  n.near.store->merges.beside_turn = [&](const Hash& root) {
    EXPECT_EQ(root, n.root);
    EXPECT_EQ(n.near.db->get_document(n.root).value(), before);
    EXPECT_FALSE(n.near.db->get_log_entry(old.hash).value()) << "the run's entry was logged before it commits";
    // Another thread's write goes through: nothing it needs is held.
    auto adding = std::async(std::launch::async, [&] { return add(*n.near.store, "note", note("mine"), kAnn); });
    mine = adding.get();
  };
  const auto outcomes = inject_pulled_entries(*n.near.store, kAnn, std::vector<SyncItem>{old}, false);
  ASSERT_EQ(outcomes, (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
  ASSERT_TRUE(mine);
  ASSERT_TRUE(*mine) << mine->error().display();
  EXPECT_NE(n.near.content_of(mine->value()), "");
  testing::expect_full_replay(n.near, {n.root});
}

// A note anyone may make notes under and delete, and a child of it with
// `edits` edits, held by a near node whose every merge is a run; and an
// edit of the child dated just after its first.
struct NoteUnderParent {
  FarNode far;
  TwoDatabases near;
  Hash parent, child;
  SyncItem old;

  explicit NoteUnderParent(int edits) {
    const auto text = [](const char* t) { return cbor::Value::text(t); };
    const cbor::Value any = cbor::Value::map({{text("allow"), text("any")}});
    Document p = note("parent", testing::tags({}), 900);
    p.set("write", cbor::Value::map({{text("$delete"), text("any")},
                                     {text("*"), any},
                                     {text("$child"), cbor::Value::map({{text("note"), cbor::Value::map({{text("$create"), text("any")},
                                                                                                         {text("*"), any}})}})}}));
    testing::take_in_pages(near, std::vector<SyncItem>{far.genesis(std::move(p), &parent)}, 1);
    Document c = note("child", testing::tags({}), 1000);
    c.set("parent", testing::bytes_of(parent));
    (void)far.genesis(std::move(c), &child);
    for (int i = 0; i < edits; ++i) {
      EXPECT_TRUE(edit(*far.store, testing::by(child), testing::nth_edit(i, "e"), kAnn,
                       static_cast<std::uint64_t>(edit_time(i))));
    }
    testing::take_in_pages(near, far.log_of(child), 200);
    near.store->merges.in_turn = 0;
    old = testing::old_edit(far, child, edit_time(0) + 1, 0);
  }
  void delete_parent() { ASSERT_TRUE(edit(*near.store, testing::by(parent), testing::flag(false), kAnn, 5000)); }
};

// The root's parent deleted while the run replays: the root went to the
// trash with it, and the run's entries end as they would had the deletion
// come first, refused for a root this node no longer holds live.
TEST(MergeRun, ARootMovedUnderTheRunStartsItOver) {
  NoteUnderParent f(6);
  auto& near = f.near;
  const Hash& child = f.child;
  const SyncItem& old = f.old;
  int runs = 0;
  near.store->merges.beside_turn = [&](const Hash&) {
    if (++runs == 1) f.delete_parent();
  };
  ::testing::internal::CaptureStderr();
  const auto outcomes = inject_pulled_entries(*near.store, kAnn, std::vector<SyncItem>{old}, false);
  const std::string lines = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(outcomes, (std::vector<PulledEntryOutcome>{{Kind::Dropped, {}, {}}}));
  EXPECT_NE(lines.find("edit references unknown root " + child.hex()), std::string::npos) << lines;
  EXPECT_FALSE(near.db->get_log_entry(old.hash).value());
  EXPECT_TRUE(near.db->get_trash(child).value());
  EXPECT_EQ(near.content_of(child), "");
}

// A long merge renders in pieces, a turn each; the parent's deletion,
// coming in line between two of them, cascades to the root, whose rows then
// render in full from ds.db instead of the pieces left: rendered.db ends as
// a render in full of every root leaves it.
TEST(MergeRun, AChangeBetweenTwoPiecesRendersTheRootInFull) {
  NoteUnderParent f(12);
  f.near.store->merges.render_piece = 2;
  std::promise<void> in_line;
  std::once_flag told;
  f.near.store->commit_order->on_wait = [&] { std::call_once(told, [&] { in_line.set_value(); }); };
  int renders = 0;
  std::future<void> deleting;
  f.near.store->commit_order->before_render = [&] {
    if (++renders != 2) return;
    deleting = std::async(std::launch::async, [&] { f.delete_parent(); });
    ASSERT_EQ(in_line.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  };
  const auto outcomes = inject_pulled_entries(*f.near.store, kAnn, std::vector<SyncItem>{f.old}, false);
  deleting.get();
  ASSERT_EQ(outcomes, (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
  // Two pieces, the deletion, and none after: the root was rendered in full.
  EXPECT_EQ(renders, 3);
  EXPECT_TRUE(f.near.db->get_trash(f.child).value());
  EXPECT_EQ(f.near.content_of(f.child), "");
  const auto rendered = f.near.dump();
  std::vector<std::vector<RenderOp>> lists;
  for (const Hash& root : {f.parent, f.child}) lists.push_back(render_in_full_ops(*f.near.store, root).value());
  for (const auto& status : f.near.store->render_handler->render_batch(lists)) ASSERT_TRUE(status);
  EXPECT_TRUE(f.near.dump() == rendered) << "the root's pieces and the cascade left it otherwise than a render in full";
  EXPECT_TRUE(f.near.lagging().empty());
}

// An old edit near the genesis of a long note: taking the history back is
// as much work as rendering it again, and goes out in pieces too, so that
// no render a writer may wait for changes more than a few pieces' rows.
TEST(MergeRun, EveryPieceOfALongMergeChangesAboutAPiecesRows) {
  constexpr std::size_t kPiece = 4;
  LongNote n(80);
  n.near.store->merges.render_piece = kPiece;
  const SyncItem old = testing::old_edit(n.far, n.root, edit_time(0) + 1, 0);
  const auto changes = [&] {
    auto guard = n.near.rendered.connection->lock();
    return static_cast<std::size_t>(sqlite3_total_changes(guard.db()));
  };
  std::vector<std::size_t> at_render;
  n.near.store->commit_order->before_render = [&] { at_render.push_back(changes()); };
  const auto outcomes = inject_pulled_entries(*n.near.store, kAnn, std::vector<SyncItem>{old}, false);
  ASSERT_EQ(outcomes, (std::vector<PulledEntryOutcome>{{Kind::Applied, {}, {}}}));
  at_render.push_back(changes());
  ASSERT_GT(at_render.size(), 10u) << "the merge did not go out in pieces";
  for (std::size_t k = 1; k < at_render.size(); ++k) {
    EXPECT_LE(at_render[k] - at_render[k - 1], 3 * kPiece) << "render " << k << " of " << at_render.size() - 1;
  }
  testing::expect_full_replay(n.near, {n.root});
}

// A run stops at an unknown signer when the reply does: the entries before
// it are stored and merged, the ones after it are left for the next offer.
TEST(MergeRun, StopsWhereTheReplyStopsAtAnUnknownSigner) {
  LongNote n(20);
  auto verifier = std::make_shared<testing::FakeVerifier>();
  verifier->by_uid[kRunBob] = VerifyOutcome::Unknown;
  n.near.store->verifier = verifier;
  const SyncItem by_ann = testing::old_edit(n.far, n.root, edit_time(0) + 1, 0);
  ASSERT_TRUE(edit(*n.far.store, testing::by(n.root), testing::nth_edit(1, "bob"), kRunBob, edit_time(1) + 1));
  SyncItem by_bob;
  for (const auto& item : n.far.log_of(n.root)) {
    if (item.time == edit_time(1) + 1) by_bob = item;
  }
  const SyncItem after = testing::old_edit(n.far, n.root, edit_time(2) + 1, 2);

  const auto outcomes = inject_pulled_entries(*n.near.store, kAnn, std::vector<SyncItem>{by_ann, by_bob, after}, true);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].kind, Kind::Applied);
  EXPECT_EQ(outcomes[1].kind, Kind::UnknownSigner);
  EXPECT_EQ(outcomes[1].uid, kRunBob);
  EXPECT_TRUE(n.near.db->get_log_entry(by_ann.hash).value());
  EXPECT_FALSE(n.near.db->get_log_entry(after.hash).value());
  testing::expect_full_replay(n.near, {n.root});
}

}  // namespace
}  // namespace velk::document
