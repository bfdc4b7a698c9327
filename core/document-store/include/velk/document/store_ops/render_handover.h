// The last step of every store operation that changes documents: handing
// the collected render operations to the store's render handler, in the same
// turn as the change's commit to ds.db.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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
//
// Charge: what each render makes the handler's storage grow (its pages in
// use) is charged right after it, in a ds.db transaction of its own, to the
// peer whose entries made the change (the turn's payer): its own lists, and
// the pieces and renders in full that follow from them. A render in pieces
// is charged what it grows, net: what its pieces free (the history taken
// back) is set against what the pieces after them grow (put back). A change's marks
// name its payer, so that a root rendered later (its pieces, again in full
// after a failure, at the next start after a process that died) is charged
// to the peer whose change it renders. A cascade into a root whose pieces
// are still going out (another peer's deletion of an ancestor) leaves the
// root's payer as it was: the render in full that takes the pieces' place
// ends that peer's merge, and is charged to it. A change that renders the
// root whole amid its pieces takes their place: what the pieces freed is
// set against that render alone, and what is left of it goes with them. A
// process that dies between a render's commit and its charge's leaves that
// one render uncharged.
class CommitTurn {
 public:
  // Waits until the writers that asked before have had their turns.
  // `payer`: the peer charged for what this turn's renders grow; empty: no
  // one (the user's own changes, those of its own devices).
  explicit CommitTurn(const DocumentStore& store, Bytes payer = {});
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
  // much of its history again (a long merge): `ops` now, the first piece,
  // and the rest by render_pieces_left, a piece and a turn each, so that a
  // writer waits for one piece and not for the whole history. Between two
  // pieces a reader sees the root's history rendered as far as the pieces
  // have come. The root keeps its mark in ds.db until its last piece (a
  // process that dies before it renders the root in full at its next
  // start); a cascade from an ancestor meanwhile renders it in full
  // instead, and a piece that fails does too: the pieces left are then
  // dropped; a change of the root's own renders its row and leaves the rest
  // to the pieces, made again (render_pieces_left). Gives whether the pieces are to
  // follow: not when the root lags or `ops` failed, as the root is then
  // rendered in full at once.
  bool render_in_pieces(const Hash& root, std::vector<RenderOp> ops);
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
  Bytes payer_;
  std::unique_lock<FairTurn> hold_;
  // The marks this turn's transaction cleared; settled for good once it
  // committed (hand_over runs only then).
  std::optional<std::set<Hash>> cleared_;
  // The root whose first piece this turn renders (render_in_pieces).
  std::optional<Hash> in_pieces_;
  // The time from which a merge of a lagging root renders its history
  // again, its rows dropped for the render in full (render_in_pieces).
  std::map<Hash, std::int64_t> merged_from_;
};

// The pieces of a long render still to go, made one at a time as they go
// out (a merge's history replayed again from ds.db), so that what is held at
// once is a piece, however long the render.
class RenderPieces {
 public:
  virtual ~RenderPieces() = default;
  // The next piece, not empty; none once all are out. Called beside the
  // turn.
  virtual Result<std::optional<std::vector<RenderOp>>, StoreError> next() = 0;
};

// Renders the pieces left of `root` (CommitTurn::render_in_pieces), each
// made beside the turn and rendered in a turn of its own. A piece that
// cannot be made fails as a piece that fails to render does. The root's
// writers may go on between pieces: a change of the root's own renders its
// row at once and leaves the rest to the pieces (CommitOrder::redo); a
// cascade, or a change that renders the root whole, takes their place.
// False, nothing rendered of the piece, when a change of the root's own
// came, or `log_moved` (asked in the piece's turn) says the root's log is
// no longer the one the pieces are made of: the pieces left are to be made
// again, a render in full, from ds.db as it stands. The root then stays
// among those with pieces to go, and keeps its mark and credit.
bool render_pieces_left(const DocumentStore& store, const Hash& root, RenderPieces& pieces,
                        const std::function<bool()>& log_moved = {});

// Renders every root marked stale (in this run or an earlier one) again in
// full, in a turn of its own. The application runs it at start, once its
// types are registered: a full render needs their temporal fields.
void render_stale_roots(const DocumentStore& store);

}  // namespace velk::document
