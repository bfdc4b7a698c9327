// Edits that arrive older than the stored head cost a replay of the root;
// a peer's replies of old edits must not cost one replay per edit.
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <map>
#include <optional>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "log_reads.h"
#include "old_edits.h"
#include "two_databases.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document {
namespace {

using testing::by;
using testing::flag;
using testing::FarNode;
using testing::kAnn;
using testing::note;
using testing::set_field;
using testing::TwoDatabases;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The CPU time this thread spends taking `log` in replies of `page` entries.
double intake_seconds(const std::vector<SyncItem>& log, std::size_t page) {
  TwoDatabases near;
  EXPECT_TRUE(near.store);
  // A reply in one slice: how many slices a machine this slow would cut it
  // into is not what is measured here.
  near.store->intake_slice = std::chrono::hours(1);
  const double start = thread_seconds();
  for (std::size_t at = 0; at < log.size(); at += page) {
    const std::size_t end = std::min(log.size(), at + page);
    const auto outcomes = inject_pulled_entries(*near.store, kAnn,
                                                std::span(log).subspan(at, end - at), false);
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
  }
  return thread_seconds() - start;
}

TEST(OutOfOrderCost, OldEditsCostAboutWhatTheSameEditsInOrderCost) {
  constexpr int kEdits = 2000;
  FarNode far;
  ASSERT_TRUE(far.store);
  Hash root;
  Document genesis = note("n", testing::tags({}), 1000);
  genesis.set("write", cbor::Value::map({{cbor::Value::text("title"),
                                          cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  (void)far.genesis(std::move(genesis), &root);
  for (int i = 0; i < kEdits; ++i) {
    ASSERT_TRUE(edit(*far.store, by(root), set_field("title", cbor::Value::text("t" + std::to_string(i))), kAnn,
                     static_cast<std::uint64_t>(2000 + i)));
  }
  const std::vector<SyncItem> in_order = far.log_of(root);
  ASSERT_EQ(in_order.size(), static_cast<std::size_t>(kEdits + 1));
  // The genesis first, then the newest edit, then ever older ones.
  std::vector<SyncItem> newest_first{in_order.front()};
  newest_first.insert(newest_first.end(), in_order.rbegin(), in_order.rend() - 1);

  const double ordered = intake_seconds(in_order, 200);
  const double reversed = intake_seconds(newest_first, 200);
  std::printf("in order %.2f s, newest first %.2f s\n", ordered, reversed);
  EXPECT_LT(reversed, 3 * ordered);
}

// A note's log with `edits` edits, made once.
struct EditedNoteLog {
  explicit EditedNoteLog(int edits) : edits(edits) { log = testing::edited_note(far, "order", edits, &root); }
  int edits;
  FarNode far;
  Hash root;
  std::vector<SyncItem> log;
};

// The log rows read to take a note's edits in replies of `page`: in time
// order, or its newest edit first and then the others in time order, so
// that every edit but the first lands just before the head, one entry back.
std::size_t rows_read(const EditedNoteLog& note, std::size_t page, bool head_first) {
  std::vector<SyncItem> arriving = note.log;
  if (head_first) {
    arriving = {note.log.front(), note.log.back()};
    arriving.insert(arriving.end(), note.log.begin() + 1, note.log.end() - 1);
  }
  TwoDatabases near;
  EXPECT_TRUE(near.store);
  near.store->intake_slice = std::chrono::hours(1);
  testing::LogReads reads(near.db->connection()->db());
  testing::take_in_pages(near, arriving, page);
  testing::expect_full_replay(near, {note.root});
  return reads.total();
}

// The rows per edit that taking the edits head first reads beyond taking
// them in order.
double extra_rows_per_edit(const EditedNoteLog& note, std::size_t page) {
  const auto in_order = static_cast<double>(rows_read(note, page, false));
  return (static_cast<double>(rows_read(note, page, true)) - in_order) / note.edits;
}

// What an old edit costs grows with how far back it lands, not with the
// length of its root's log, at every page size: with four times the log,
// each edit landing one entry back, an edit reads about as many rows more
// than the same edit taken in order.
TEST(OutOfOrderCost, AnOldEditCostsWhatLiesAfterItNotTheWholeLog) {
  const EditedNoteLog short_log(100);
  const EditedNoteLog long_log(4 * short_log.edits);
  // Replies of one edit, of a quarter of the short log's edits, of as many as it has.
  for (const std::size_t page : {std::size_t{1}, std::size_t{25}, std::size_t{100}}) {
    SCOPED_TRACE("replies of " + std::to_string(page));
    const double short_extra = extra_rows_per_edit(short_log, page);
    const double long_extra = extra_rows_per_edit(long_log, page);
    EXPECT_LE(long_extra, 1.5 * short_extra + 1) << "rows read per edit beyond in order: " << short_extra << " for "
                                                 << short_log.edits << " edits, " << long_extra << " for "
                                                 << long_log.edits;
  }
}

// Anyone may change, delete and restore the parent and make and change
// notes under it.
cbor::Value rules_open_to_anyone() {
  const auto text = [](const char* t) { return cbor::Value::text(t); };
  const cbor::Value any = cbor::Value::map({{text("allow"), text("any")}});
  const cbor::Value child_rules = cbor::Value::map({{text("$create"), text("any")}, {text("*"), any}});
  return cbor::Value::map({{text("$delete"), text("any")},
                           {text("*"), any},
                           {text("$child"), cbor::Value::map({{text("note"), child_rules}})}});
}

// What a node ends with: its live rows, its trash and its rendered notes.
struct Outcome {
  std::vector<PulledEntryOutcome::Kind> kinds;
  std::map<Hash, StoredDocument> live;
  std::map<Hash, std::optional<TrashEntry>> trash;
  std::vector<std::string> rendered;
};

Outcome take(const std::vector<SyncItem>& arriving, const std::vector<Hash>& roots, bool one_by_one) {
  TwoDatabases near;
  EXPECT_TRUE(near.store);
  near.store->intake_slice = std::chrono::hours(1);
  Outcome out;
  if (one_by_one) {
    for (const auto& item : arriving) out.kinds.push_back(inject_pulled_entries(*near.store, kAnn, std::span(&item, 1), false)[0].kind);
  } else {
    for (const auto& o : inject_pulled_entries(*near.store, kAnn, arriving, false)) out.kinds.push_back(o.kind);
  }
  const auto live = near.db->find_documents({});
  EXPECT_TRUE(live);
  if (live) out.live.insert(live->begin(), live->end());
  for (const Hash& root : roots) out.trash[root] = near.db->get_trash(root).value();
  out.rendered = near.rendered_rows("SELECT lower(hex(hash)) || ' ' || content FROM note ORDER BY 1");
  return out;
}

// Old edits of one page wait for one merge of their root; a deletion or a
// restore in the page, which may cascade, has them merged first. Whatever
// the order they arrive in, the node ends as it ends taking them one by one.
TEST(OutOfOrderCost, APageOfOldEditsEndsAsTheSameEntriesTakenOneByOne) {
  FarNode far;
  ASSERT_TRUE(far.store);
  Hash parent, child;
  Document p = note("parent", testing::tags({}), 1000);
  p.set("write", rules_open_to_anyone());
  (void)far.genesis(std::move(p), &parent);
  Document c = note("child", testing::tags({}), 1001);
  c.set("parent", testing::bytes_of(parent));
  (void)far.genesis(std::move(c), &child);
  const auto retitle = [&](const Hash& root, std::string title, std::uint64_t time) {
    ASSERT_TRUE(edit(*far.store, by(root), set_field("title", cbor::Value::text(std::move(title))), kAnn, time));
  };
  for (int i = 0; i < 6; ++i) {
    retitle(parent, "p" + std::to_string(i), 1100 + i);
    retitle(child, "c" + std::to_string(i), 1200 + i);
  }
  ASSERT_TRUE(edit(*far.store, by(parent), flag(false), kAnn, 1300));
  ASSERT_TRUE(edit(*far.store, by(parent), flag(true), kAnn, 1400));
  retitle(parent, "after", 1500);
  retitle(child, "after", 1501);

  const std::vector<SyncItem> p_log = far.log_of(parent), c_log = far.log_of(child);
  std::vector<SyncItem> edits(p_log.begin() + 1, p_log.end());
  edits.insert(edits.end(), c_log.begin() + 1, c_log.end());
  std::sort(edits.begin(), edits.end(), [](const SyncItem& a, const SyncItem& b) { return a.time > b.time; });
  std::vector<std::vector<SyncItem>> orders{edits};
  std::mt19937 shuffle(7);
  for (int k = 0; k < 6; ++k) {
    std::shuffle(edits.begin(), edits.end(), shuffle);
    orders.push_back(edits);
  }
  for (std::size_t k = 0; k < orders.size(); ++k) {
    SCOPED_TRACE(k == 0 ? "newest first" : "shuffled, seed round " + std::to_string(k));
    std::vector<SyncItem> arriving{p_log.front(), c_log.front()};
    arriving.insert(arriving.end(), orders[k].begin(), orders[k].end());
    const Outcome paged = take(arriving, {parent, child}, false);
    const Outcome single = take(arriving, {parent, child}, true);
    EXPECT_EQ(paged.kinds, single.kinds);
    EXPECT_EQ(paged.live, single.live);
    EXPECT_EQ(paged.trash, single.trash);
    EXPECT_EQ(paged.rendered, single.rendered);
  }
}

}  // namespace
}  // namespace velk::document
