// Everything rendered.db should hold of one document, made from ds.db alone:
// what a root whose render failed is rendered again with.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/hooks.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {

// EraseRendered of `root`, then the temporal history its log gives, entry by
// entry in merge order with each entry's time and writer (as the entries'
// own renders made it: a deletion archives every element, a restore renders
// the row alone), then the archives of a deletion with an ancestor (its
// trash row), then its row when it is live. A root ds.db no longer knows
// (purged) gives the erase of its rows alone, its history kept. Reads ds.db only; the caller holds the
// store's turn, so no other change lands between the reads and the render.
//
// The changes' own renders give the same rows: an entry merged into the
// history and a document restored with an ancestor render this way too,
// and every row carries its document row's local identity.
//
// `judged`: the root's log rule's answer, judged already (beside the
// store's turn) on the log as it stands: the rule is not asked again while
// the log holds as many entries as were judged.
struct JudgedLog {
  const std::set<Hash>& passed_over;
  std::size_t entries;  // the genesis included
};
Result<std::vector<RenderOp>, StoreError> render_in_full_ops(const DocumentStore& store, const Hash& root,
                                                             const JudgedLog* judged = nullptr);

// The same operations, handed to `render` a piece at a time as they are
// made from ds.db (about DocumentStore::merges.render_piece operations and
// piece_bytes of rows each, an entry's operations together; the erase and
// the row lead), so that what it holds is the replay's state, a page of the
// log and one piece, whatever the history. Before the erase, the history is
// taken back (RewindHistory) a piece's worth of rows at a time, latest
// first, so that no one render takes back the whole of it. A root whose type has a log rule
// renders what counts, its rule walking the log a page at a time first. Stops at the first piece
// that fails, with its text: the rows are then half rendered, and the
// caller keeps the root marked to be rendered in full again, as after a
// crash between two pieces.
RenderHandler::Status render_in_full_in_pieces(
    const DocumentStore& store, const Hash& root,
    const std::function<RenderHandler::Status(const std::vector<RenderOp>&)>& render);

}  // namespace velk::document
