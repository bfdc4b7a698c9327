// Applying a signed edit-log entry made elsewhere to a document this node
// holds: an edit (a deletion included) or a restore. The caller (injection)
// has checked bans, signatures and novelty and holds the root's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/persistence.h"
#include "velk/document/render.h"
#include "velk/document/share.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/render_handover.h"

namespace velk::document {

// A log entry as it travels between peers.
using SyncItem = PeerLogEntry;

// What became of one received entry.
struct InjectOutcome {
  enum class Kind { Applied, AlreadyKnown, Rejected, UnknownSigner };
  Kind kind = Kind::Applied;
  std::string reason;               // Rejected
  Bytes uid;                        // UnknownSigner
  std::optional<Bytes> signer_id;   // UnknownSigner
  // Rejected, and recorded (Refusal) rather than waited for: a signature
  // that does not verify, an entry without signatures, an edit or child of a
  // root refused so. The same entry with the same signatures is refused at
  // once when offered again (`repeated`, not logged again); `waits_for` is
  // the root whose next stored entry lifts the refusal.
  bool for_good = false;
  bool repeated = false;
  std::optional<Hash> waits_for;
  // Refused because its author (in `uid`) is past the store's ContactBound.
  bool over_bound = false;

  static InjectOutcome applied() { return {Kind::Applied, {}, {}, {}, false, false, {}, false}; }
  static InjectOutcome already_known() { return {Kind::AlreadyKnown, {}, {}, {}, false, false, {}, false}; }
  static InjectOutcome rejected(std::string why) {
    return {Kind::Rejected, std::move(why), {}, {}, false, false, {}, false};
  }
  static InjectOutcome refused(std::string why, std::optional<Hash> waits_for = std::nullopt) {
    return {Kind::Rejected, std::move(why), {}, {}, true, false, waits_for, false};
  }
  static InjectOutcome unknown_signer(Bytes uid, std::optional<Bytes> signer_id) {
    return {Kind::UnknownSigner, {}, std::move(uid), std::move(signer_id), false, false, {}, false};
  }
  bool operator==(const InjectOutcome&) const = default;
};

// Roots whose new entries, within one slice of a pulled reply, merge into
// their state once, when the slice ends or before it takes a deletion or a
// restore (merge_deferred), rather than once per entry: an entry that does
// not extend the stored head makes the state be rebuilt from the whole log,
// and replies of old edits made that cost grow with the square of the log.
// While a root waits here its row is the one it had before, every further
// entry of it waits too, and each is checked against `working`: the state
// its waiting entries make taken in the order they came (a rebuild in merge
// order after each would be the cost this saves).
struct MergeBudget;
struct JudgedLog;

struct DeferredMerges {
  struct Merge {
    StoredDocument before;  // the row when the first entry came
    Bytes uid;              // the last entry's actor
    Document working;       // the state the entries are checked against
    // Of a root whose type has no log rule: the earliest time of its
    // waiting entries, and whether one is dated past 2^63 - 1
    // (merge_replay.h).
    std::int64_t from = 0;
    bool late = false;
    std::size_t planned = 0;  // entries its merge replays, as planned
  };
  std::map<Hash, Merge> roots;
  // The slice's, when it has one: its merges are weighed as they are made.
  MergeBudget* budget = nullptr;
};

// Entries of one root without a log rule, taken for a merge that replays
// beside the store's turn (store_ops/merge_run.h): each is checked against
// `working` and logged, and the run, not apply_envelope, merges them.
struct MergeRun {
  Hash root;
  // The receipt time that dates an entry without a time: the same in each
  // pass the run makes over its entries.
  std::uint64_t received_at = 0;
  std::optional<StoredDocument> row;  // as the first entry found it
  std::optional<Document> working;
  std::vector<LogEntry> logged;
  // Logged entries of a root with a log rule that copies taken in the run
  // added signatures to, as they stand with them: the rule's verdict may
  // turn on them.
  std::vector<LogEntry> joined;
  Bytes uid;  // the last logged entry's writer
  // A run of one whose replay failed: its entry fails with this, unlogged.
  std::optional<StoreError> fails;
};

// How a slice of a pulled reply takes an edit of a root without a log rule
// that does not extend the stored head (of a live root with a log rule: an
// entry not taken as the log's last, on a log of more than
// `merges.in_turn` entries, leaves the slice for a run): a merge that replays at most
// `DocumentStore::merges.in_turn` entries (all the slice's together) is
// made in the slice, at once or, with DeferredMerges, at its end. A longer
// one would hold the store's turn for it, and one whose history to render
// again weighs more than `merges.piece_bytes` would hold all of it with the
// slice's renders: the entry is not taken, `too_long` names its root, and
// the slice ends before it for a run to take it. With `run`, the entries of
// its root are taken for it.
struct MergeBudget {
  std::size_t replays = 0;
  std::optional<Hash> too_long;
  MergeRun* run = nullptr;
  // Set for a peer with a bound: the bytes its entries may still add. A
  // merge in the slice whose rendered rows and kept states, with those of
  // the slice's merges before it (`weighed`), may weigh more leaves the
  // slice for a run, which weighs it against what its span held before.
  std::function<std::uint64_t()> room;
  std::uint64_t weighed = 0;
};

// Gives Applied or Rejected; every Rejected is decided before the log entry
// is written. An entry that does not extend the stored head is merged into
// the history: the state is rebuilt in merge order, at once or, with
// `deferred`, by merge_deferred, from the last state kept before it
// (merge_replay.h) for a root without a log rule, and its root renders as a
// render in full would leave it; with `budget`, see MergeBudget. The render
// operations of what it wrote go to `renders`, for the caller to hand over
// once the writes are committed. The row
// keeps, and renders, the local identity it was stored under: `luid` (the
// session's) changes nothing of a known root. A root whose genesis's type
// has a log rule is never taken by the fast path nor judged by its row or
// by the state just before an entry: every well-formed entry its rule does
// not rule out by content is logged, live root or in the trash, and its rows
// are written as its whole log replays (rewrite_ruled_root).
Result<InjectOutcome, StoreError> apply_envelope(const DocumentStore& store, const Hash& hash,
                                                 const Document& envelope, const SyncItem& item,
                                                 std::uint64_t received_at, const Bytes& luid,
                                                 std::vector<RenderOp>& renders,
                                                 DeferredMerges* deferred = nullptr,
                                                 MergeBudget* budget = nullptr);

// Rebuilds every root of `deferred` from its log (one without a log rule
// from the last state kept before its waiting entries) and writes its row, as
// apply_envelope would have after its last entry: live roots first, then
// deletions, whose cascades then trash children as rebuilt. Empties
// `deferred`; the render operations go to `renders`, a list for each root.
Result<std::monostate, StoreError> merge_deferred(const DocumentStore& store, DeferredMerges& deferred,
                                                  std::vector<RootRenders>& renders);

// Merge order of a root's entries: a genesis first, then time ascending
// (unsigned), then hash ascending byte by byte.
bool merge_order_less(const LogEntry& a, const LogEntry& b);

// A root's state rebuilt from its whole log.
struct ReplayedState {
  Document state;
  bool deleted = false;
  Hash last_hash;
  std::int64_t last_time = 0;
};

// Writes a restore `entry`, logged already, of a document in the trash
// (`trashed`, its row there) as a replay of its log takes it: restored and
// deleted at once (`deletes`), it stays deleted; dated before the deletion
// in force, it comes before it; else it brings the document back as that
// deletion left it, or as `restored` when given (changed by what is written
// beside the restore), whichever deletion it names. False, with nothing
// written, when an ancestor's deletion put it there.
Result<bool, StoreError> restore_from_own_deletion(const DocumentStore& store, const TrashEntry& trashed,
                                                   const LogEntry& entry, const Document* restored, bool deletes,
                                                   const Bytes& uid, std::vector<RenderOp>& ops);

// Empty log: NotFound. A tombstone stays in force until a "$restore" entry.
Result<ReplayedState, StoreError> replay_root(const DocumentStore& store, const Hash& root);

// Writes a root whose genesis's type has a log rule as `replayed` (its whole
// log replayed) gives, whatever its rows held: live, back out of the trash
// when its own deletion no longer counts, or deleted; and renders it in
// full. `uid` wrote the entry that brought this about. `judged`: the
// rule's answer on the log as stored, when judged already
// (render_in_full_ops).
Result<std::monostate, StoreError> write_from_log(const DocumentStore& store, const Hash& root, const Bytes& uid,
                                                  const ReplayedState& replayed, std::vector<RenderOp>& renders,
                                                  const JudgedLog* judged = nullptr);

// What write_from_log writes, the root's render left to the caller (a run
// renders it in full in pieces, merge_run.h): `renders` receives only what
// it renders of other roots (a cascade's rows, those back out of the trash
// with it).
Result<std::monostate, StoreError> write_from_log_unrendered(const DocumentStore& store, const Hash& root,
                                                             const Bytes& uid, const ReplayedState& replayed,
                                                             std::vector<RenderOp>& renders);

// A root whose genesis's type has a log rule, written as its whole log
// replays (write_from_log): at once, or, a live root with `deferred`, when
// the slice's merges run.
Result<std::monostate, StoreError> rewrite_ruled_root(const DocumentStore& store, const Hash& root, const Bytes& uid,
                                                      std::vector<RenderOp>& renders, DeferredMerges* deferred);

}  // namespace velk::document
