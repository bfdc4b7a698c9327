// A merge too long for a slice replays beside the store's turn, in a run of
// its root's entries: writers do not wait for it, a reader sees the root as
// it was until the run commits, and what changes the root meanwhile makes
// the run start over, as if it had come first.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

// The root's parent deleted while the run replays: the root went to the
// trash with it, and the run's entries end as they would had the deletion
// come first, refused for a root this node no longer holds live.
TEST(MergeRun, ARootMovedUnderTheRunStartsItOver) {
  FarNode far;
  TwoDatabases near;
  Hash parent, child;
  // Anyone may make notes under it and delete it.
  const auto text = [](const char* t) { return cbor::Value::text(t); };
  Document p = note("parent", testing::tags({}), 900);
  const cbor::Value any = cbor::Value::map({{text("allow"), text("any")}});
  p.set("write", cbor::Value::map({{text("$delete"), text("any")},
                                   {text("*"), any},
                                   {text("$child"), cbor::Value::map({{text("note"), cbor::Value::map({{text("$create"), text("any")},
                                                                                                       {text("*"), any}})}})}}));
  testing::take_in_pages(near, std::vector<SyncItem>{far.genesis(std::move(p), &parent)}, 1);
  Document c = note("child", testing::tags({}), 1000);
  c.set("parent", testing::bytes_of(parent));
  const SyncItem genesis = far.genesis(std::move(c), &child);
  std::vector<SyncItem> log{genesis};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(edit(*far.store, testing::by(child), testing::nth_edit(i, "e"), kAnn,
                     static_cast<std::uint64_t>(edit_time(i))));
  }
  log = far.log_of(child);
  testing::take_in_pages(near, log, 200);
  near.store->merges.in_turn = 0;
  const SyncItem old = testing::old_edit(far, child, edit_time(0) + 1, 0);

  int runs = 0;
  near.store->merges.beside_turn = [&](const Hash&) {
    if (++runs == 1) {
      ASSERT_TRUE(edit(*near.store, testing::by(parent), testing::flag(false), kAnn, 5000));
    }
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
