// A slice of a pulled reply merges old edits into their roots once, at its
// end, or leaves a long merge to a run beside the store's turn: what it
// takes must be what the same entries taken one by one give. Each case
// takes the same entries twice, once in a slice that holds the whole reply
// and once entry by entry (a call for each), and expects the node to end
// the same, with merges in the slice and with every merge in a run.
#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace {

using testing::by;
using testing::FarNode;
using testing::kAnn;
using testing::note;
using testing::set_field;
using testing::TwoDatabases;

const Bytes kEditorBob(32, 0xb0);

using SliceKinds = std::vector<PulledEntryOutcome::Kind>;

// Merges in the slice (the store's default), and every merge in a run.
const std::size_t kInTurn[] = {DocumentStore::MergeTuning{}.in_turn, 0};

// What a node ends with after taking `first` (one by one) and then `reply`
// with the slice given.
struct SliceEnd {
  SliceKinds kinds;
  std::vector<std::string> rows;
};

SliceEnd take_sliced_or_alone(const std::vector<SyncItem>& first, const std::vector<SyncItem>& reply, std::chrono::milliseconds slice,
         bool write_rules, std::size_t in_turn) {
  TwoDatabases near;
  EXPECT_TRUE(near.store);
  near.store->check_write_rules = write_rules;
  near.store->merges.in_turn = in_turn;
  for (const auto& item : first) {
    EXPECT_EQ(inject_pulled_entries(*near.store, kAnn, std::span(&item, 1), false)[0].kind,
              PulledEntryOutcome::Kind::Applied);
  }
  near.store->intake_slice = slice;
  SliceEnd end;
  if (slice.count() == 0) {
    // Entry by entry, each in a call of its own, as before slices.
    for (const auto& item : reply) {
      end.kinds.push_back(inject_pulled_entries(*near.store, kAnn, std::span(&item, 1), false)[0].kind);
    }
  } else {
    for (const auto& o : inject_pulled_entries(*near.store, kAnn, reply, false)) end.kinds.push_back(o.kind);
  }
  end.rows = near.rendered_rows("SELECT content FROM note ORDER BY 1");
  return end;
}

// An old edit that applies to the stored row but not where the merge order
// puts it ($inc on a field that was text then) makes the replay of its root
// fail. Taken alone it is Dropped and nothing else is lost; in a slice, the
// merge that fails must not take the other documents of the slice with it
// (the puller holds its cursor at a Dropped entry, so they would never land).
TEST(SliceMerges, AnEntryWhoseReplayFailsFailsAloneNotItsSlice) {
  FarNode far;
  ASSERT_TRUE(far.store);
  Hash counted, before, after;
  Document c = note("counted", testing::tags({}), 1000);
  c.set("count", cbor::Value::text("x"));
  c.set("write", cbor::Value::map({{cbor::Value::text("count"),
                                    cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  const SyncItem genesis = far.genesis(std::move(c), &counted);
  ASSERT_TRUE(edit(*far.store, by(counted), set_field("count", cbor::Value::integer(0)), kAnn, 3000));
  Update inc;
  inc.inc["count"] = 1;
  ASSERT_TRUE(edit(*far.store, by(counted), inc, kAnn, 2000));  // dated before the edit it follows
  const auto log = far.log_of(counted);
  ASSERT_EQ(log.size(), 3u);
  const SyncItem unrelated_before = far.genesis(note("before", testing::tags({}), 1000), &before);
  const SyncItem unrelated_after = far.genesis(note("after", testing::tags({}), 1000), &after);

  std::vector<SyncItem> head{genesis};
  for (const auto& item : log) {
    if (item.data != genesis.data && item.time == 3000) head.push_back(item);
  }
  ASSERT_EQ(head.size(), 2u);
  SyncItem old_inc;
  for (const auto& item : log) {
    if (item.time == 2000) old_inc = item;
  }
  const std::vector<SyncItem> reply{unrelated_before, old_inc, unrelated_after};

  for (const std::size_t in_turn : kInTurn) {
    SCOPED_TRACE("merges of up to " + std::to_string(in_turn) + " entries in the turn");
    const SliceEnd alone = take_sliced_or_alone(head, reply, std::chrono::milliseconds(0), false, in_turn);
    const SliceEnd sliced = take_sliced_or_alone(head, reply, std::chrono::hours(1), false, in_turn);
    // Entry by entry, the two other documents land whatever the old edit does.
    ASSERT_EQ(alone.kinds.size(), 3u);
    EXPECT_EQ(alone.kinds[0], PulledEntryOutcome::Kind::Applied);
    EXPECT_EQ(alone.kinds[1], PulledEntryOutcome::Kind::Dropped);
    EXPECT_EQ(alone.kinds[2], PulledEntryOutcome::Kind::Applied);
    EXPECT_EQ(sliced.kinds, alone.kinds) << "the slice dropped entries that do not depend on the failing one";
    EXPECT_EQ(sliced.rows, alone.rows);
  }
}

// A write permission withdrawn by an entry whose merge waits is withdrawn
// for the next entry of the same root in that slice too. Bob is an editor at
// the genesis; a concurrent edit by Ann (its prev an older edit, not the
// stored head) removes him; Bob's edit, made after the removal (later in
// merge order, its prev the removal), is rejected taken alone, and must be
// in a slice as well.
TEST(SliceMerges, AWriterRemovedEarlierInTheSliceCannotWrite) {
  const auto text = [](const char* t) { return cbor::Value::text(t); };
  FarNode far;
  FarNode other;  // holds the genesis only, so its edit is not on near's head
  ASSERT_TRUE(far.store && other.store);
  Hash root;
  Document g = note("shared", testing::tags({}), 1000);
  g.set("editors", cbor::Value::array({cbor::Value::bytes(kEditorBob)}));
  g.set("write", cbor::Value::map({{text("title"), cbor::Value::map({{text("allow"), cbor::Value::array({text("editors"), cbor::Value::bytes(kAnn)})}})},
                                   {text("editors"), cbor::Value::map({{text("allow"), cbor::Value::bytes(kAnn)}})},
                                   {text("tags"), cbor::Value::map({{text("allow"), text("any")}})}}));
  const SyncItem genesis = far.genesis(std::move(g), &root);
  ASSERT_TRUE(edit(*far.store, by(root), set_field("title", text("early")), kAnn, 2000));
  ASSERT_TRUE(edit(*far.store, by(root), set_field("title", text("by ann")), kAnn, 3000));
  SyncItem early, head;
  for (const auto& item : far.log_of(root)) {
    if (item.time == 2000) early = item;
    if (item.time == 3000) head = item;
  }
  // The other node edits after `early`: its entries are not on near's head.
  for (const SyncItem* item : std::vector<const SyncItem*>{&genesis, &early}) {
    ASSERT_EQ(inject_pulled_entries(*other.store, kAnn, std::span(item, 1), false)[0].kind,
              PulledEntryOutcome::Kind::Applied);
  }
  ASSERT_TRUE(edit(*other.store, by(root), set_field("editors", cbor::Value::array({})), kAnn, 4000));
  ASSERT_TRUE(edit(*other.store, by(root), set_field("title", text("by bob")), kEditorBob, 5000));
  std::vector<SyncItem> reply;
  for (const auto& item : other.log_of(root)) {
    if (item.time == 4000 || item.time == 5000) reply.push_back(item);
  }
  ASSERT_EQ(reply.size(), 2u);
  if (reply[0].time != 4000) std::swap(reply[0], reply[1]);

  for (const std::size_t in_turn : kInTurn) {
    SCOPED_TRACE("merges of up to " + std::to_string(in_turn) + " entries in the turn");
    const SliceEnd alone = take_sliced_or_alone({genesis, early, head}, reply, std::chrono::milliseconds(0), true, in_turn);
    const SliceEnd sliced = take_sliced_or_alone({genesis, early, head}, reply, std::chrono::hours(1), true, in_turn);
    EXPECT_EQ(alone.kinds, (SliceKinds{PulledEntryOutcome::Kind::Applied, PulledEntryOutcome::Kind::Dropped}));
    EXPECT_EQ(sliced.kinds, alone.kinds) << "Bob's edit after his removal counted";
    EXPECT_EQ(sliced.rows, alone.rows);
  }
}

}  // namespace
}  // namespace velk::document
