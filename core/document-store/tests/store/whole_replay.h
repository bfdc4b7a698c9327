// Whether a ruled root ends as its whole log gives it, live or deleted.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "two_databases.h"
#include "velk/document/cbor.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/render_in_full.h"

namespace velk::document::testing {

// The row, or the trash when the log leaves the root deleted, holds what a
// replay of the whole log gives, and the rows what a render in full of it
// renders.
inline void expect_whole_replay(TwoDatabases& files, const Hash& root) {
  auto replayed = replay_root(*files.store, root);
  ASSERT_TRUE(replayed) << replayed.error().display();
  auto row = files.db->get_document(root).value();
  auto trashed = files.db->get_trash(root).value();
  ASSERT_EQ(row.has_value(), !replayed->deleted);
  ASSERT_EQ(trashed.has_value(), replayed->deleted);
  EXPECT_EQ(to_canonical_cbor((row ? row->doc : trashed->doc).value()).value(),
            to_canonical_cbor(replayed->state.value()).value());
  if (row) {
    EXPECT_EQ(row->prev_edit, replayed->last_hash);
  }
  const auto incremental = files.dump();
  auto ops = render_in_full_ops(*files.store, root);
  ASSERT_TRUE(ops) << ops.error().display();
  for (const auto& status :
       files.store->render_handler->render_batch(std::vector<std::vector<RenderOp>>{std::move(ops).value()})) {
    ASSERT_TRUE(status);
  }
  EXPECT_TRUE(files.dump() == incremental) << "a render in full changed rendered.db";
}

}  // namespace velk::document::testing
