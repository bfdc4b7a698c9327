// Applying a signed edit-log entry made elsewhere to a document this node
// holds: an edit (a deletion included) or a restore. The caller (injection)
// has checked bans, signatures and novelty and holds the root's queue.
#pragma once

#include <cstdint>
#include <optional>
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

// Gives Applied or Rejected; every Rejected is decided before the log entry
// is written. An entry that does not extend the stored head makes the state
// be rebuilt from the whole log in merge order. The render operations of
// what it wrote go to `renders`, for the caller to hand over once the
// writes are committed.
Result<InjectOutcome, StoreError> apply_envelope(const DocumentStore& store, const Hash& hash,
                                                 const Document& envelope, const SyncItem& item,
                                                 std::uint64_t received_at, const Bytes& luid,
                                                 std::vector<RenderOp>& renders);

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

// Empty log: NotFound. A tombstone stays in force until a "$restore" entry.
Result<ReplayedState, StoreError> replay_root(const DocumentStore& store, const Hash& root);

}  // namespace velk::document
