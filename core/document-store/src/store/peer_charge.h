// What the entries of one pulled reply cost this device on disk, charged to
// the peer that sent them against the store's bound (ContactBound): the
// growth of ds.db's pages in use while a slice or a run takes them in (log,
// document rows, trash, indexes, merges and the states they keep), measured
// in its transaction and charged in it; and the growth of rendered.db's
// while their renders are written, wherever and whenever that is (the
// slice's render, a run's render in pieces, a render made again in full
// after a failure or at the next start), charged right after each by the
// commit turn (render_handover.h: the peer is the turn's payer, and names
// the change's marks). A measure, not an estimate: page slack and every copy
// count. A device of the pulling identity is charged nothing; any other peer
// is charged for every entry it sends, whoever the entry names, the pulling
// identity included: the log keeps entries that count for nothing (a
// removed device's), so a writer's name spares nothing. Used by one reply on
// one thread.
//
// A slice's render goes out after its commit, and one entry can render far
// more than it weighs (a whole temporal array, byte-string keys shown as
// hex): each entry's render is weighed at most before the entry is taken,
// and what the slice's render may add is set aside against the bound until
// it has been charged.
//
// Several replies of one peer at once (one for each of its devices): a
// merge rendered beside the turn sets aside what it may add before it
// renders (reserve); every reply weighs what it takes against the bound
// less what the peer's other merges set aside, and a merge's charges lower
// what it set aside as they land. So the peer's replies together stay
// within one bound. A render is charged what it grows the files, net: the
// pieces of one render set what they free (rows taken back) against what
// they add (rows put back), and so does its render in full when it is made
// again (RenderCredit); a merge whose render is left for later is charged
// ahead what it set aside (render_credit.h), and so is an entry's render
// left for later in a slice: its root's share of what the slice set aside.
// A render's charge that ds.db refuses (a full disk) leaves its growth owed
// by the peer, net of the render's credit as a charge that commits would
// have it: weighed against the bound in place of what was set aside for that
// growth, until a later charge of the peer commits it (a render's, one made
// ahead, or a slice's); a restart forgets it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/persistence.h"
#include "velk/document/render.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"
#include "velk/document/store_ops/inject.h"

namespace velk::document::store_detail {

// What `peer` owes, carried by one of its charges: taken into the charge in
// its transaction, and no longer owed once that has committed. A charge
// taken back, or never committed, leaves it owed.
class OwedCarry {
 public:
  OwedCarry(const DocumentStore& store, Bytes peer) : store_(store), peer_(std::move(peer)) {}
  ~OwedCarry() { release(false); }
  OwedCarry(const OwedCarry&) = delete;
  OwedCarry& operator=(const OwedCarry&) = delete;
  // In the charge's transaction: the bytes owed, to add to the charge; the
  // render credits owed are written in it.
  Result<std::uint64_t, StoreError> take();
  // The charge's transaction has committed.
  void committed() { release(true); }

 private:
  void release(bool committed);
  const DocumentStore& store_;
  Bytes peer_;
  std::uint64_t taken_ = 0;
  std::map<Hash, RenderCredit> written_;
};

class PeerCharge {
 public:
  // Nothing is charged for entries of no peer or of a device of `luid`.
  PeerCharge(const DocumentStore& store, const PulledFrom& from, const Bytes& luid);
  bool charges() const { return charges_; }
  // The payer of the renders of what the peer's entries change
  // (CommitTurn): the peer, or no one.
  Bytes payer() const { return charges_ ? peer_ : Bytes{}; }

  // In a slice's transaction, before its entries: what the peer holds, and
  // ds.db's size to measure from.
  Result<std::monostate, StoreError> begin_slice();
  // Before a charged entry is taken: its refusal when the peer is at its
  // bound (OverBound, `uid` the peer), or when it was found to take the
  // peer past it (refuse). `beyond`: bytes past the bound it may still take
  // (ContactBound::margin).
  Result<std::optional<InjectOutcome>, StoreError> over_bound(bool genesis, const Hash& entry,
                                                              std::uint64_t beyond = 0);
  // The entry is over the bound, whatever is measured: a merge's render
  // would grow rendered.db past what the peer has left.
  void refuse(const Hash& entry) { refused_.insert(entry); }
  // After a charged genesis was taken.
  void document_taken() { ++documents_; }
  // An entry of the slice was taken, with these render operations: whether
  // what the slice's renders may add with them (stored_bytes_at_most, a
  // document row once however often rewritten) still fits below the bound
  // with what the slice grew ds.db by. What fits is set aside for the
  // slice's render; what does not sets nothing aside.
  Result<bool, StoreError> render_fits(const std::vector<RenderOp>& ops);
  // Sets aside what `ops` may add, whether it fits or not: renders no bound
  // refuses.
  void will_render(const std::vector<RenderOp>& ops);
  // At the slice's end, in its transaction: the slice's growth charged with
  // what the peer owes, and what its render may add set aside against the
  // bound until rendered().
  Result<std::monostate, StoreError> end_slice();
  // The transaction of the slice's end has committed: what its charge
  // carried is no longer owed. A slice that never commits leaves it owed.
  void committed();
  // The slice's render is charged, or the slice failed: what was set aside
  // for it is given back.
  void rendered();
  // The bytes left below the bound, after what the slice under way grew
  // ds.db by its last measure and what the peer's merges of other roots
  // set aside.
  std::uint64_t room() const;

  // A run of `root`'s entries beside the turn begins: what it sets aside is
  // the root's, and its slices' charges lower it.
  void merging(const Hash& root) { merging_ = root; }
  // Sets aside `bytes` more than the pass under way grew ds.db by, for the
  // run's merge, in place of what it set aside before: whether that fits
  // below the bound with what the peer is charged now and what its other
  // merges set aside. What does not fit sets nothing aside.
  Result<bool, StoreError> reserve(std::uint64_t bytes);
  // The run has ended, its renders charged: what it set aside and did not
  // spend is given back.
  void merged();

 private:
  // ds.db's size now.
  Result<std::uint64_t, StoreError> measure();
  // In the slice's transaction: ds.db keeps with each root's mark what is
  // set aside for its render, so that a stop before it lands leaves the
  // room held (hold_for_later).
  Result<std::monostate, StoreError> keep_held();
  std::uint64_t grown() const;
  // What the peer's merges of roots other than the run's set aside.
  std::uint64_t reserved_by_others() const;

  const DocumentStore& store_;
  Bytes peer_;
  bool charges_ = false;
  // Of the slice under way.
  ContactUsage used_;            // charged before it
  std::uint64_t at_start_ = 0;   // ds.db's bytes in use when it began
  std::uint64_t now_ = 0;        // at the last measure
  std::uint64_t documents_ = 0;  // charged documents it began
  std::set<Hash> refused_;
  std::uint64_t rendering_ = 0;     // at most what its render adds
  std::map<Hash, std::uint64_t> rows_;  // of that, each document row's
  std::map<Hash, std::uint64_t> shares_;  // and each root's
  std::optional<Hash> merging_;  // the root of the run under way
  std::optional<OwedCarry> carried_;  // by the last slice's charge
};

// Charges `peer` what a render made the render handler's storage grow (its
// bytes in use `before` and `after` it), in a ds.db transaction of its own,
// with what the peer owes. A failure is printed, and the peer owes the
// growth (owe). With `credit`, what the root's render is owed
// (RenderCredit): set against its growth first, and added to when it frees;
// kept beside the root's mark in the same transaction, or, when that fails,
// with the debt. With `root`, the render is of that root alone, and lowers
// what the peer's merge of it set aside, by what it is charged or owes.
// `landed`: roots whose render landed with it, whose marks then hold no
// room (in the charge's transaction, when it has one).
void charge_rendered(const DocumentStore& store, const Bytes& peer, std::uint64_t before, std::uint64_t after,
                     const std::optional<Hash>& root = std::nullopt, RenderCredit* credit = nullptr,
                     const std::set<Hash>& landed = {});

// The rows a render of `peer`'s wrote are on disk, but ds.db refused the
// charge of the `bytes` they grew the files by: the peer owes them, against
// its bound, until a later charge of it commits them (OwedCarry). With
// `credit`, what a root's render is owed as that charge left it: ds.db keeps
// it as it was until the charge that carries the bytes writes it.
void owe(const DocumentStore& store, const Bytes& peer, std::uint64_t bytes,
         const std::optional<std::pair<Hash, RenderCredit>>& credit = std::nullopt);
// ds.db keeps `root`'s render credit as it now is (written, or the render
// has landed): no debt writes it any more. Whether one was to.
bool drop_owed_credit(const DocumentStore& store, const Hash& root);

// What `payer` set aside for the render of `root`: what its merge of it
// still sets aside, what it holds for it left for later, and the root's
// share of the slice's render under way.
std::uint64_t set_aside_for(const DocumentStore& store, const Hash& root, const Bytes& payer);
// `bytes` of that are taken (charged ahead, that charge committed, or held
// for later): they are no longer set aside, and the slice keeps no share
// for `root`.
void take_set_aside(const DocumentStore& store, const Hash& root, const Bytes& payer, std::uint64_t bytes);
// The charge ahead of those `bytes` failed in ds.db: they are held for the
// render of `root` left for later, beyond the slice or the merge, until it
// lands (landed) or a charge ahead of them commits. Across a stop too: ds.db
// kept them with the root's mark in the transaction of the change that set
// them aside (PeerCharge::end_slice), and the next run holds them again
// from there (hold_kept) until the render lands, however often its render
// in full fails.
void hold_for_later(const DocumentStore& store, const Hash& root, const Bytes& payer, std::uint64_t bytes);
// The render of `root` has landed: the room held for it goes.
void landed(const DocumentStore& store, const Hash& root);
// At the start of a run, the room the marks in ds.db hold: held again.
void hold_kept(const DocumentStore& store, std::vector<std::pair<Hash, HeldRoom>> kept);

}  // namespace velk::document::store_detail
