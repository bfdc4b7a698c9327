// A run: entries of a pulled reply, all of one root, the first of which
// lands so far back in the root's history that replaying what lies after
// it would hold the store's turn too long for a slice (MergeBudget,
// apply_envelope.h); for a root whose genesis's type has a log rule, any
// entry not taken as the log's last (nor as changing nothing) on a log
// longer than a slice replays. A run replays beside the turn:
//
// 1. A dry pass takes the entries in one ds.db transaction that it undoes,
//    without the turn: it learns which of them are logged, and the row they
//    were checked against.
// 2. The merge replays beside the turn, from the last state kept before the
//    entries (merge_replay.h) with those entries added, holding neither the
//    turn nor the root's queue (only the root's run: one run of a root at a
//    time): what it reads of ds.db it reads between other writers'
//    transactions, and no writer waits for it, the root's own (the owner's
//    edits of its identity document) among them.
// 3. A pass in the turn takes the entries again, in one transaction that
//    also writes the merge, and renders it, in pieces of a turn each when it
//    renders much of the root's history again (CommitTurn::render_in_pieces):
//    those the replay did not hold are made again from ds.db as they go out
//    (merge_pieces.h). Everything it renders is charged to the peer whose
//    entries it took; the root's queue is held from this pass to its first
//    piece and while the rule's answer for the log is remembered, then let
//    go: the root's writers, the owner's edits among them, wait for about a
//    piece. A change of the root that lands amid the pieces renders its
//    row at once and leaves its other rows to the pieces left, which are
//    then made again, a render in full in pieces of ds.db as it then stands
//    (render_pieces_left); after two such, the queue is held to the last
//    piece, so that the render ends. Should the row, the root's log, the entries logged or the
//    signatures its copies join to logged entries differ from the dry
//    pass's (a write of the root, or an ancestor's deletion,
//    came meanwhile; a bound was reached), the run starts over, as it does
//    when its replay fails while the root moved; after a few tries it
//    replays in its turn, its queue held: a writer of the root waits for
//    at most that one replay, once its writes made the run start over
//    several times.
//
// The root's queue, held to the last piece before, kept every change of
// the root off the pieces, which are made from ds.db as they go and so
// rendered the log the run committed; a writer of the root waited for the
// whole render. Let go after the first piece, what that gave holds:
// - order: a change of the root's own amid the pieces commits and renders
//   its row in its turn, in commit order; the rest of its rows are left to
//   the pieces, made again from ds.db as it then stands and rendering it in
//   place. The log's version, read before pieces are made and asked in each
//   piece's turn, tells of a change that renders nothing too (an entry that
//   counts for nothing). Every device still ends as a replay of the whole
//   log gives it. A change that renders the root whole takes the pieces'
//   place; a cascade renders it in full and drops them, as before.
// - error and state: the root keeps its mark and its credit while pieces
//   are made again; a piece that fails or cannot be made has the root
//   rendered in full at once; a crash leaves the mark, rendered in full at
//   start.
// - charge: the pieces, made again or not, are charged to the run's peer,
//   net; what the rows left to them may add is charged to their changer
//   (no one for the owner's) and set against what the pieces grow.
// - a reader sees the root's row as the last change left it, and its
//   history rendered as far as the pieces have come.
//
// A peer with a bound: the merge's replay weighs the rows its history
// inserts, and, when that does not fit, what the same span inserted before
// (its replay without the entries, once for each span). What it may add is
// set aside against the peer's bound before anything renders, with what
// the peer is charged then and what its other runs set aside (one for each
// of its devices pulling at once), and stays so until the run's renders are
// charged. A run whose history would grow by more than the peer has left
// starts over with its first entry alone (the rest are taken after it,
// against the bound as the run leaves it); a run of one entry that would
// grow by more than that has that entry refused as over the bound, and the
// entries of the run's range after it too. So neither an edit dated in the
// past nor several replies of the peer at once take it past its bound.
//
// A root with a log rule (ruled_merge.h): the rule's verdict on the whole
// log with the run's entries (and the signatures its copies join to
// logged ones: a verdict may turn on them) is read beside the turn, and so is whether
// they change which entries count (what lifts refusals); the root is
// replayed from its genesis without what the rule passes over, keeping no
// states, and its history rendered again, in pieces, from the earliest
// entry added or whose standing changed (a removal passing over earlier
// entries renders from the first of them). Every device then ends as a
// replay of the whole log gives it (the same rows, the same signers),
// whatever order the entries came in, and the rule remembers its answer
// for the log as it stands after the run, read again beside the turn. A
// merge every entry of which the rule needs whatever it renders (a
// signer's removal, LogRule::needs) is never refused for a bound, though
// what it may add is set aside when it fits. Any other is weighed as an
// unruled root's, and its refusal leaves the needed entries of its range to
// be weighed without it. A merge
// that leaves the root deleted, ends on a restore or finds it in the trash
// is written in the turn as the whole log gives it (into the trash or out
// of it, its cascade: write_from_log_unrendered), and the root rendered in
// full with the verdict judged beside the turn, as made, in pieces
// (InFullPieces): the history taken back a piece's worth at a time, then
// erased and rendered again. The first piece goes with the commit, the
// rest as a long merge's do. What the first piece reads of the log (the
// cuts, a dry walk of the whole history, and, with no cut, the history it
// renders) is read beside the turn, right after the replay, from the log
// with the run's entries merged in (InFullPieces::prepare); the turn reads
// the root's row and trash, as written, and the entry its row is dated by.
// It went out whole in the turn before, the log and the history held at
// once and written in one transaction of rendered.db, and then with its
// cuts and first piece read in the turn. What that gave holds: order, the
// entries, the rows and the first piece commit in one turn, and a change of
// the root that comes before the last piece has the pieces left made again
// in full (a cascade from an ancestor renders it in full and drops them);
// what was read
// beside the turn is taken only when the pass in the turn finds the log's
// version the dry pass found (a write of the root landing after the reading
// has the run start over, judged and read again; the run's passes each
// read afresh), and only for rows of the local identity it was read with,
// made in the turn otherwise; a cascade meanwhile changes the root's rows,
// not its log, and those are read in the turn; error and state, a failed
// pass stores none of the entries, a reading beside the turn that fails
// leaves it to the turn (whose failure fails the pass, as before), a piece
// that fails, the first included, has the root rendered in full at once
// (its log judged then), marked when that fails too, and a crash before the
// last piece leaves the mark, rendered in full at start (nothing read beside
// the turn is kept on disk); each piece is charged to the peer, net, as a
// merge's are; a reader sees the root's row as it was or as the run left it,
// and its history rendered as far as the pieces have come, as for any merge
// in pieces. A backend that keeps no
// log versions cannot hold the verdict to the log: the root is rendered in
// full at once there. As for any run: the entries and the row commit in one ds.db transaction;
// renders go out in commit order; a failed render leaves rendered.db as it
// was and marks the root for a render in full, as does a crash between the
// commit and the render (repaired at start); what the files grow is
// charged to the peer.
//
// What a reader sees meanwhile: the root without the run's entries (with
// what its other writers wrote meanwhile), those not logged; a process that dies before step 3 has stored none of
// them, and the peer offers them again. The entries end as the same
// entries taken in one slice end: each checked against the state the
// run's earlier entries make in their order, the root as its log replayed
// in merge order gives it. A merge that fails makes the run take its
// entries one at a time; an entry whose own merge fails fails alone,
// unlogged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

using EntryOutcome = Result<InjectOutcome, StoreError>;

// What a run needs of its caller, the reply's intake.
struct RunEntries {
  // The peer charged for what the run's renders grow (CommitTurn); empty:
  // no one.
  Bytes payer;
  std::size_t first = 0;
  std::size_t end = 0;  // past the last entry the run may take
  // Takes entry `i` for `run`, inside a pass's transaction (a savepoint of
  // its own is the caller's).
  std::function<EntryOutcome(std::size_t i, MergeRun& run)> take;
  // Whether the run ends after an entry with this outcome.
  std::function<bool(const EntryOutcome&)> ends;
  // Set for a peer with a bound: sets aside, against that bound, the bytes
  // the merge may add (PeerCharge::reserve), and gives whether they fit;
  // and the refusal, as over that bound, of entry `i` of the range from the
  // next pass on, unless the root's log rule needs it whatever it renders
  // (it is then left to be weighed without the others).
  std::function<Result<bool, StoreError>(std::uint64_t bytes)> reserve;
  std::function<void(std::size_t i)> over_bound;
  // Inside the last pass's transaction, once the merge is written: what
  // the outcomes of entries [first, first + outcomes.size()) make the store
  // do beyond them (lifting refusals, noting unknown signers). For a root
  // with a log rule, `counted_changed` tells whether the run changed which
  // of its entries count, judged beside the turn; none: not judged.
  std::function<Result<std::monostate, StoreError>(const std::vector<EntryOutcome>& outcomes,
                                                   std::optional<bool> counted_changed)>
      settle;
};

// Takes a run of `root`'s entries; gives the outcome of each entry taken,
// from `first` on (fewer than the range when one ends the run), or the
// failure of the last pass's transaction, which then stored none of them.
Result<std::vector<EntryOutcome>, StoreError> take_merge_run(const DocumentStore& store, const Hash& root,
                                                             const RunEntries& entries);

}  // namespace velk::document::store_detail
