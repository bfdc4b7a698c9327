// The last step of every store operation that changes documents: handing
// the collected render operations to the store's render handler, in the same
// turn as the change's commit to ds.db.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/render.h"
#include "velk/document/store.h"

namespace velk::document {

// The renders of one committed change (`root` the document it was made to).
struct RootRenders {
  Hash root;
  std::vector<RenderOp> ops;
};

// One writer's turn: a change's commit to ds.db and its render into
// rendered.db with no other change's commit or render between them.
//
// Order it gives: renders reach rendered.db in the order their changes
// committed in ds.db, across roots, local edits, deletes, restores, purges
// and pulled batches (a cascade changes documents whose own writers hold
// other roots' queues; only a store-wide order keeps a child's late render
// from undoing its parent's deletion).
//
// Lock order: a root's queue (or a batch's queues), then the turn, then
// ds.db's transaction; rendered.db's connection lock is taken inside the
// render. Nothing waits on the core inside a turn: signing and signature
// checks come before it is taken.
//
// Crash: every change writes, in its own ds.db transaction, a mark for each
// root its renders write for (mark_unrendered); once the render completes
// the marks are cleared in the next change's transaction (a render costs no
// ds.db commit). A process that dies between the two commits leaves the
// marks, and the next start renders those roots again in full (and the few
// the last change rendered, harmlessly: a render in full gives the same
// rows).
//
// Failure: a render never fails the change, which stands committed. The
// failure is printed once with its root; every root the failed list wrote
// for is rendered again at once in full from ds.db. When that fails too, the
// root stays marked and stale: it is rendered in full in place of its next
// render (and its next change's own operations are still applied when that
// fails again), and at start (render_stale_roots).
class CommitTurn {
 public:
  // Waits until the writers that asked before have had their turns.
  explicit CommitTurn(const DocumentStore& store);
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;

  // Inside the change's ds.db transaction, once its render operations are
  // known: marks `root` and every root `ops` write for as not rendered yet.
  // Nothing to render, or no handler, writes nothing.
  Result<std::monostate, StoreError> mark_unrendered(const Hash& root, const std::vector<RenderOp>& ops);
  // Inside the turn's outermost ds.db transaction: clears the marks of
  // roots rendered since (once per turn; mark_unrendered calls it). A batch
  // calls it before its entries' savepoints, which may be undone.
  Result<std::monostate, StoreError> clear_settled_marks();

  // The renders of a change committed in this turn. An empty list, or a
  // store without a handler, costs no call.
  void render(const Hash& root, std::vector<RenderOp> ops);
  // The renders of a change to `root`, committed in this turn, that render
  // much of its history again (a long merge). More operations than a turn
  // should render (DocumentStore::merges.render_piece, a RewindHistory
  // weighing that many) go out in pieces:
  // the first now, the others in order, a
  // turn each, by render_pieces_left, so that a writer waits for one piece
  // and not for the whole history. Between two pieces a reader sees the
  // root's history rendered as far as the pieces have come. The root keeps
  // its mark in ds.db until its last piece (a process that dies before it
  // renders the root in full at its next start); a change that renders the
  // root meanwhile (a cascade from an ancestor) renders it in full instead,
  // and a piece that fails does too: the pieces left are then dropped.
  void render_in_pieces(const Hash& root, std::vector<RenderOp> ops);
  // The renders of the changes of one pulled reply, committed in this turn,
  // in one RenderHandler::render_batch call so that they share one write of
  // rendered.db.
  void render_batch(std::vector<RootRenders> lists);
  // Every root marked stale, rendered again in full; the marks of roots
  // rendered since their change go with theirs.
  void render_stale();

 private:
  void hand_over(std::vector<RootRenders> lists, bool as_batch);
  Result<std::monostate, StoreError> clear_marks_but(const std::set<Hash>& kept);

  const DocumentStore& store_;
  std::unique_lock<FairTurn> hold_;
  // The marks this turn's transaction cleared; settled for good once it
  // committed (hand_over runs only then).
  std::optional<std::set<Hash>> cleared_;
};

// Renders the pieces left of `root` (CommitTurn::render_in_pieces), each in
// a turn of its own; the caller holds the root's queue, so that no change of
// the root but a cascade comes between them.
void render_pieces_left(const DocumentStore& store, const Hash& root);

// Renders every root marked stale (in this run or an earlier one) again in
// full, in a turn of its own. The application runs it at start, once its
// types are registered: a full render needs their temporal fields.
void render_stale_roots(const DocumentStore& store);

}  // namespace velk::document
