// Taking in log entries pulled from peers. Entries of one root are taken in
// strictly one after another under the root's queue mutex; entries of
// different roots have their signatures checked concurrently, and commit
// and render in the store's turns (CommitTurn).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <map>
#include <span>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document {

// Stores a genesis itself and hands every other entry to apply_envelope.
// Refusals and UnknownSigner come before anything is written. Signatures
// are checked before ds.db and the store's turn are taken (the verifier
// waits on the core); the entry's renders follow its commit in the same
// turn, and their failure leaves the entry stored and Applied (CommitTurn).
Result<InjectOutcome, StoreError> inject(const DocumentStore& store, const SyncItem& item,
                                         const Bytes& luid);

// The puller's view of one entry. Dropped: not stored, offered again later;
// Refused: not stored, and passed (a later event may lift the refusal, see
// Refusal); OverBound: refused so because its author (`uid`) is past the
// store's ContactBound.
struct PulledEntryOutcome {
  enum class Kind { Applied, AlreadyKnown, Dropped, Refused, UnknownSigner, OverBound };
  Kind kind = Kind::Dropped;
  Bytes uid;                       // UnknownSigner, OverBound
  std::optional<Bytes> signer_id;  // UnknownSigner
  bool operator==(const PulledEntryOutcome&) const = default;
};

// Checks the bytes against the claimed hash, injects, and writes one line to
// standard error for every entry not stored. Never fails.
PulledEntryOutcome inject_pulled_entry(const DocumentStore& store, const Bytes& luid,
                                       const SyncItem& item);

// Signature checks of a peer's entries that may fail in one pull run: each
// is a round trip to the core, and an entry whose signer is unknown is
// checked again at every offer. Past it the peer's entries are not checked
// in that run, and are left to be offered again.
inline constexpr std::size_t kFailedChecksPerRun = 1000;
// Checks handed to the verifier at a time; the budget is looked at between.
inline constexpr std::size_t kChecksPerRound = 64;

// The checks a peer's entries may still fail in one run; shared by the
// checks of all its pages, those made ahead on other threads included. A
// check is taken from it before it is made, and given back when it passed,
// so that checks under way at once never fail more than it allows.
class CheckBudget {
 public:
  explicit CheckBudget(std::size_t failures = kFailedChecksPerRun) : left_(failures) {}
  // Takes up to `n` checks; gives how many were taken.
  std::size_t take(std::size_t n) {
    std::size_t left = left_.load();
    while (!left_.compare_exchange_weak(left, left - std::min(left, n))) {
    }
    return std::min(left, n);
  }
  void give_back(std::size_t n) { left_ += n; }

 private:
  std::atomic<std::size_t> left_;
};

// The peer a reply came from: its refusals are its own (their share, and
// the cursors that start over when they are lifted), and so are the checks
// its entries may fail.
struct PulledFrom {
  Bytes peer;  // the identity it linked as; empty: none
  std::shared_ptr<CheckBudget> checks;  // none: unbounded
};

// Entries whose signatures the verifier found all valid, or none valid that
// carries the entry, checked before they are stored: a check goes through
// the core, and made while an earlier reply is being stored it costs the
// storing nothing.
struct CheckedSignatures {
  // Entry hash -> the signatures found valid for it. An entry counts as
  // checked only with exactly these signatures: the same data may come again
  // in the same reply with others.
  std::map<Hash, std::vector<Signature>> valid;
  // Entry hash -> the signatures it is taken with when they are not those
  // of `valid` (one per signer, with the claim checked).
  std::map<Hash, std::vector<Signature>> taken;
  // Entry hash -> the signatures a completed check refused (or found a
  // signer of unknown), and that outcome.
  std::map<Hash, std::pair<std::vector<Signature>, InjectOutcome>> refused;
  // When the checks began (now_millis).
  std::int64_t checked_at = 0;
  bool covers(const Hash& hash, const std::optional<std::vector<Signature>>& signatures) const;
  // The refusal found for exactly these signatures, if any.
  const InjectOutcome* refusal_of(const Hash& hash, const std::optional<std::vector<Signature>>& signatures) const;
};

// Checks the signatures of the intact entries of `items` without touching the
// database, so that it runs beside a batch being stored. A copy of a known
// entry that the inject takes as already known (it adds no signer, or its
// entry joins no copies) is not checked, as far as the backend remembers the
// entry without reading the database (PersistenceBackend::held_copy); one it
// does not remember is checked. Entries whose check cannot be made are left
// out: the inject checks them again. The checks count against `from`'s
// budget.
CheckedSignatures check_signatures_ahead(const DocumentStore& store, std::span<const SyncItem> items,
                                         const PulledFrom& from = {});

// The entries of one reply, in order, as inject_pulled_entry would take them
// one by one, but in few transactions: a commit costs the database's syncs,
// and one per entry made them the cost of sync. The reply goes in slices,
// each one transaction and one turn of the store, that end when they have
// held ds.db for `store.intake_slice` or reach a root whose queue another
// writer holds: a local write waits for one slice, not for the reply. Each
// entry still lands whole or not at all (a savepoint of its own) and a
// slice holds the queues of its roots, so one root's entries are taken one
// after another; the signatures are checked before the first slice, all of
// the batch together. With `stop_at_unknown_signer` the batch ends after
// the first UnknownSigner outcome, leaving the rest unstored (their
// signatures were checked with the others', as a page checked ahead has
// them). One outcome per entry handled; should a slice's commit fail, its
// outcomes are Dropped (nothing of it was stored), the failure is printed
// and the entries after it are not handled. A slice's transaction and the
// renders of the entries it took (one batch for the render handler) share
// its turn; an entry whose renders fail stays Applied, its root rendered
// again from ds.db (CommitTurn). An entry in `checked` (made from these
// `items`) is not verified again. `from` names the peer that offered them.
std::vector<PulledEntryOutcome> inject_pulled_entries(const DocumentStore& store, const Bytes& luid,
                                                      std::span<const SyncItem> items,
                                                      bool stop_at_unknown_signer,
                                                      const CheckedSignatures* checked = nullptr,
                                                      const PulledFrom& from = {});

}  // namespace velk::document
