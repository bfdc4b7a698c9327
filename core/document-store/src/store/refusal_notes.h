// The rules by which a pulled entry's refusal is recorded (see Refusal): one
// refusal per copy (the entry's hash and the digest of its signatures) and
// per peer, what it waits for, and when a wait rests on a check made too
// early. Used by the intake inside an entry's transaction.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

// What identifies the signatures an entry came with, for its refusal: the
// entry's hash does not cover them, so another copy may carry valid ones.
Hash signatures_digest(const std::optional<std::vector<Signature>>& signatures);

// The root of a signer's identity document: an identity's uid is its
// document's root. A change of it may list the signer, or add it back.
inline std::optional<Hash> identity_document_of(const Bytes& uid) { return Hash::from_bytes(uid); }

// A signature that failed waits for a change of its identity's document, held
// here: the change may add its signer back. A uid naming any other root (a
// busy note) waits for nothing, else each edit of that root would lift the
// refusal and have it fetched again. Read inside the entry's transaction:
// the check of signatures reads nothing from ds.db.
Result<std::optional<Hash>, StoreError> held_identity_document(PersistenceBackend& db, const Hash& root);

// A refusal is recorded for the copy and the peer that offered it, so that
// the entries of its root wait for it, the same copy offered again is
// refused without a check, and what it waits for has it fetched again from
// that peer. A copy refused before is recorded again only when it waits:
// the wait is this peer's too. An entry over its peer's bound is checked
// and measured afresh at every offer (recheck), and so still reported over
// the bound (or taken, the bound raised). When the peer's share of waits is
// full the entry is not refused but left to be offered again: a wait
// forgotten would lose it. `for_signer`: what it waits for is the identity
// document of a signature that failed.
Result<InjectOutcome, StoreError> noted(PersistenceBackend& db, const Hash& hash, const SyncItem& item,
                                        Result<InjectOutcome, StoreError> outcome, const Bytes& peer,
                                        bool for_signer = false);

// An entry passed for an unknown signer is kept among the refusals, waiting
// for the signer's identity document, and checked afresh at every offer
// (the core may learn the signer by itself). False when the peer's share of
// waits is full: the entry must not be passed then.
Result<bool, StoreError> mark_unknown_signer(PersistenceBackend& db, const SyncItem& item, const Bytes& uid,
                                             const Bytes& peer);

// The roots of `stored` (root -> its entries this operation stored) whose
// new entries may lift refusals: for a root whose type has a log rule, those
// whose entries changed which entries of the log count.
Result<std::set<Hash>, StoreError> roots_that_lift(const DocumentStore& store,
                                                   const std::map<Hash, std::vector<Hash>>& stored);

// Whether the identity document a refusal waits for got an entry that
// counts (roots_that_lift) stored since the check that refused (`checked_at`, now_millis): the check may
// have been made before the document listed the signer (every signature of
// a reply is checked before any of it is stored, those of the next page
// while this one is), and the refusal must then be lifted at once, as that
// entry would have lifted it had it come after.
Result<bool, StoreError> changed_since_check(const DocumentStore& store, const Hash& identity,
                                             std::int64_t checked_at);

}  // namespace velk::document::store_detail
