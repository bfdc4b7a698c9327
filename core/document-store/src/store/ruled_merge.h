// Merging entries into the history of a root whose genesis's type has a log
// rule (the identity document), beside the store's turn: the rule's verdict
// on the whole log with the entries added decides which entries count, and
// the root is replayed from its genesis without those it passes over, and
// its history rendered again, in pieces, from the earliest entry added or
// whose standing changed (merge_replay.h, merge_pieces.h). The root
// then ends as a replay of its whole log gives it, whatever order its
// entries came in: the same rows, the same signers.
//
// On a long log, a deletion, a restore, an entry of a root in the trash and
// a copy adding a signature go this way too (judged_beside_the_turn), not
// in a slice. What the slice's turn gave them, and how it still holds:
// - the verdict is of the log they commit with: the run's pass in the turn
//   takes them again and starts over when the log's version, the row (or
//   the trash's), the entries logged or the signatures joined differ from
//   what its dry pass found, so a write landing between the judging and
//   the commit has the log judged again; the render in full in the turn
//   takes the verdict judged beside it only then, and only while the log
//   holds the entries judged;
// - order: the entry, the root's rows and its render commit in one turn;
//   a run ends after a deletion, so what follows in the reply finds the
//   root as the deletion left it, as in a slice;
// - error and state: a failure in that pass stores none of the run's
//   entries and leaves the root as it was; a replay that fails has its
//   entries taken one at a time, the failing one failing alone, unlogged.
#pragma once

#include <optional>
#include <vector>

#include "merge_replay.h"
#include "velk/document/log_rule.h"

namespace velk::document::store_detail {

// The plan to merge `added` (entries of `root` not logged yet) into its
// history: a whole replay, with what `rule` passes over in the log they
// make with the stored one, its entries in `joined` taken as these give
// them (with signatures that copies add).
Result<MergePlan, StoreError> plan_ruled_merge(const DocumentStore& store, const Hash& root, const LogRule& rule,
                                               const std::vector<LogEntry>& added,
                                               const std::vector<LogEntry>& joined = {});

// The row a run of the ruled root `root` merges over: the live one, or
// the one its trash holds (the run writes a root in the trash as its whole
// log gives it); none when the store holds neither.
Result<std::optional<StoredDocument>, StoreError> ruled_row(const DocumentStore& store, const Hash& root);

// Whether an entry of the ruled root `root` that the rule cannot take
// without its whole log (not as the log's last, nor as changing nothing)
// leaves a slice for a run, which judges that log beside the store's turn
// (merge_run.h): the root is live or in the trash, and its log holds more
// entries than a slice may replay, or weighs more than half a piece
// (merges.piece_bytes): the slice would hold it and its render in full.
Result<bool, StoreError> judged_beside_the_turn(const DocumentStore& store, const Hash& root);

// Has `rule` remember its answer for `root`'s log as stored now, so that
// the next entry that sorts last is taken without the whole log; a log that
// moves while it is walked has nothing remembered (an error).
Result<std::monostate, StoreError> remember_stored_answer(const DocumentStore& store, const Hash& root,
                                                          const LogRule& rule);

}  // namespace velk::document::store_detail
