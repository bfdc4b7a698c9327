// Notes with long logs made on a far node, edits of them dated before their
// head, and the check that a node holds what its logs replayed in full give.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "edit_builders.h"
#include "two_databases.h"
#include "velk/document/cbor.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/edit.h"
#include "velk/document/store_ops/inject.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document::testing {

// The time of a note's i-th edit; an old edit dated between two of them
// lands between them in the history.
inline std::int64_t edit_time(int i) { return 2000 + 2 * static_cast<std::int64_t>(i); }

// Its i-th edit sets the tags (rendered into note_tags) or the title.
inline Update nth_edit(int i, const std::string& mark) {
  if (i % 2 == 0) {
    return set_field("tags", cbor::Value::array({cbor::Value::map(
                                 {{cbor::Value::text("id"), cbor::Value::text(mark + std::to_string(i % 7))}})}));
  }
  return set_field("title", cbor::Value::text(mark + std::to_string(i)));
}

// A note anyone may edit, made on `far` with `edits` edits in time order;
// `root` receives its hash. Its log, the genesis first.
inline std::vector<SyncItem> edited_note(FarNode& far, const char* title, int edits, Hash* root) {
  Document d = note(title, tags({}), 1000);
  d.set("write", cbor::Value::map({{cbor::Value::text("*"),
                                    cbor::Value::map({{cbor::Value::text("allow"), cbor::Value::text("any")}})}}));
  const SyncItem genesis = far.genesis(std::move(d), root);
  for (int i = 0; i < edits; ++i) {
    EXPECT_TRUE(edit(*far.store, by(*root), nth_edit(i, "e"), kAnn, static_cast<std::uint64_t>(edit_time(i))));
  }
  auto log = far.log_of(*root);
  std::sort(log.begin() + 1, log.end(), [](const SyncItem& a, const SyncItem& b) { return a.time < b.time; });
  EXPECT_EQ(log.front().hash, genesis.hash);
  return log;
}

// An edit of `root` made on `far` dated `time`: on a node that holds the
// note's later edits it lands before its head.
inline SyncItem old_edit(FarNode& far, const Hash& root, std::int64_t time, int i) {
  EXPECT_TRUE(edit(*far.store, by(root), nth_edit(i, "old"), kAnn, static_cast<std::uint64_t>(time)));
  const auto log = far.log_of(root);
  for (const auto& item : log) {
    if (item.time == time) return item;
  }
  ADD_FAILURE() << "no edit at " << time;
  return {};
}

// Takes `items` in replies of `page`, every entry expected to be taken.
inline void take_in_pages(TwoDatabases& near, std::span<const SyncItem> items, std::size_t page) {
  for (std::size_t at = 0; at < items.size(); at += page) {
    const auto outcomes = inject_pulled_entries(*near.store, kAnn, items.subspan(at, std::min(page, items.size() - at)), false);
    for (const auto& outcome : outcomes) ASSERT_EQ(outcome.kind, PulledEntryOutcome::Kind::Applied);
  }
}

// Each root's row holds what its whole log replayed from the genesis gives,
// and rendering each again in full changes nothing in rendered.db.
inline void expect_full_replay(TwoDatabases& near, const std::vector<Hash>& roots) {
  const auto incremental = near.dump();
  std::vector<std::vector<RenderOp>> lists;
  for (const Hash& root : roots) {
    SCOPED_TRACE(root.hex());
    auto replayed = replay_root(*near.store, root);
    ASSERT_TRUE(replayed) << replayed.error().display();
    auto row = near.db->get_document(root);
    ASSERT_TRUE(row && row.value());
    EXPECT_FALSE(replayed->deleted);
    // ds.db keeps a row's entries in an order of its own.
    EXPECT_EQ(to_canonical_cbor(row.value()->doc.value()).value(), to_canonical_cbor(replayed->state.value()).value());
    EXPECT_EQ(row.value()->prev_edit, replayed->last_hash);
    auto ops = render_in_full_ops(*near.store, root);
    ASSERT_TRUE(ops) << ops.error().display();
    lists.push_back(std::move(ops).value());
  }
  for (const auto& status : near.store->render_handler->render_batch(lists)) ASSERT_TRUE(status);
  EXPECT_TRUE(near.dump() == incremental) << "a render in full changed rendered.db";
}

}  // namespace velk::document::testing
