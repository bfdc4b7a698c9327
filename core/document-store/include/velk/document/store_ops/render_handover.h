// The last step of every store operation that changes documents: handing
// the collected render operations to the store's render handler, in the same
// turn as the change's commit to ds.db.
#pragma once

#include <mutex>
#include <vector>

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
// Failure: a render never fails the change, which stands committed. The
// failure is printed once with its root; every root the failed list wrote
// for is rendered again at once in full from ds.db. When that fails too, the
// root is marked stale (in the store and in ds.db) and is rendered in full
// in place of its next render, and at start (render_stale_roots).
class CommitTurn {
 public:
  // Waits until the writers that asked before have had their turns.
  explicit CommitTurn(const DocumentStore& store);
  CommitTurn(const CommitTurn&) = delete;
  CommitTurn& operator=(const CommitTurn&) = delete;

  // The renders of a change committed in this turn. An empty list, or a
  // store without a handler, costs no call.
  void render(const Hash& root, std::vector<RenderOp> ops);
  // The renders of the changes of one pulled reply, committed in this turn,
  // in one RenderHandler::render_batch call so that they share one write of
  // rendered.db.
  void render_batch(std::vector<RootRenders> lists);
  // Every root marked stale, rendered again in full.
  void render_stale();

 private:
  void hand_over(std::vector<RootRenders> lists, bool as_batch);

  const DocumentStore& store_;
  std::unique_lock<FairTurn> hold_;
};

// Renders every root marked stale (in this run or an earlier one) again in
// full, in a turn of its own. The application runs it at start, once its
// types are registered: a full render needs their temporal fields.
void render_stale_roots(const DocumentStore& store);

}  // namespace velk::document
