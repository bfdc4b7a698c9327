#include "refusal_notes.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "ruled_verdict.h"
#include "support.h"

namespace velk::document::store_detail {

Hash signatures_digest(const std::optional<std::vector<Signature>>& signatures) {
  Bytes all;
  const auto field = [&all](std::span<const std::uint8_t> bytes) {
    for (int shift = 56; shift >= 0; shift -= 8) all.push_back(static_cast<std::uint8_t>(bytes.size() >> shift));
    all.insert(all.end(), bytes.begin(), bytes.end());
  };
  const auto optional_field = [&](const std::optional<Bytes>& bytes) {
    all.push_back(bytes ? 1 : 0);
    if (bytes) field(*bytes);
  };
  if (signatures) {
    for (const Signature& s : *signatures) {
      field(s.uid);
      field(std::span(reinterpret_cast<const std::uint8_t*>(s.algo.data()), s.algo.size()));
      field(s.sign);
      optional_field(s.signer_id);
      optional_field(s.claim);
    }
  }
  return sha256_digest(all);
}

Result<std::optional<Hash>, StoreError> held_identity_document(PersistenceBackend& db, const Hash& root) {
  auto held = db.get_document(root);
  VELK_STORE_TRY(held);
  if (!held.value() || held.value()->doc.doc_type() != "identity") return std::optional<Hash>{};
  return std::optional<Hash>(root);
}

Result<InjectOutcome, StoreError> noted(PersistenceBackend& db, const Hash& hash, const SyncItem& item,
                                        Result<InjectOutcome, StoreError> outcome, const Bytes& peer,
                                        bool for_signer) {
  if (!outcome || !outcome->for_good) return outcome;
  if (outcome->repeated && !outcome->waits_for) return outcome;
  auto kept = db.record_refused(Refusal{hash, signatures_digest(item.signatures), outcome->waits_for, peer,
                                        for_signer && outcome->waits_for.has_value(), outcome->over_bound});
  VELK_STORE_TRY(kept);
  if (!kept.value()) return InjectOutcome::rejected(outcome->reason + "; its peer's waiting refusals are at their bound");
  return outcome;
}

Result<bool, StoreError> mark_unknown_signer(PersistenceBackend& db, const SyncItem& item, const Bytes& uid,
                                             const Bytes& peer) {
  const auto identity = identity_document_of(uid);
  if (!identity) return true;
  auto kept = db.record_refused(
      Refusal{sha256_digest(item.data), signatures_digest(item.signatures), identity, peer, true, true});
  VELK_STORE_TRY(kept);
  return kept.value();
}

namespace {

// Whether storing `entries` changed which entries of `root`'s log count, by
// the root's log rule: one of them counts, or an entry that counted before
// no longer does (or the reverse), as a passed-over entry may still change
// which removals stand. One the rule logged as changing nothing did not.
Result<bool, StoreError> counted_changed(const DocumentStore& store, const LogRule& rule, const Hash& root,
                                         const std::vector<Hash>& entries) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  const auto known = version.value() ? rule.remembered(root, *version.value()) : nullptr;
  if (known && std::all_of(entries.begin(), entries.end(), [&](const Hash& h) { return known->changes_nothing(h); })) {
    return false;
  }
  if (known && std::any_of(entries.begin(), entries.end(), [&](const Hash& h) { return known->counted_as_last(h); })) {
    return true;
  }
  auto log = store.persistence->log_for_root(root);
  VELK_STORE_TRY(log);
  std::sort(log.value().begin(), log.value().end(), merge_order_less);
  const std::set<Hash> after = rule_passed_over(store, rule, log.value(), version.value());
  const std::set<Hash> stored(entries.begin(), entries.end());
  if (std::any_of(stored.begin(), stored.end(), [&](const Hash& h) { return !after.contains(h); })) return true;
  std::erase_if(log.value(), [&](const LogEntry& e) { return stored.contains(e.hash); });
  std::set<Hash> before = rule_passed_over(store, rule, log.value());
  before.insert(stored.begin(), stored.end());
  return before != after;
}

}  // namespace

// The roots of `stored` (root -> its entries this operation stored) whose
// new entries may lift refusals. For a root whose type has a log rule, only
// a change of what counts does: an entry the rule passes over and that
// changes nothing else (a removed signer's identity entry, which every
// device takes and the history skips) lifts nothing, else each such entry
// would have sync fetch every refused entry again.
Result<std::set<Hash>, StoreError> roots_that_lift(const DocumentStore& store,
                                                   const std::map<Hash, std::vector<Hash>>& stored) {
  std::set<Hash> out;
  for (const auto& [root, entries] : stored) {
    auto genesis = store.persistence->get_log_entry(root);
    VELK_STORE_TRY(genesis);
    const auto rule = genesis.value() && genesis.value()->doc_type ? store.log_rule(*genesis.value()->doc_type) : nullptr;
    if (!rule) {
      out.insert(root);
      continue;
    }
    auto changed = counted_changed(store, *rule, root, entries);
    VELK_STORE_TRY(changed);
    if (changed.value()) out.insert(root);
  }
  return out;
}

Result<bool, StoreError> changed_since_check(const DocumentStore& store, const Hash& identity,
                                             std::int64_t checked_at) {
  auto since = store.persistence->log_received_since(identity, checked_at - 1);
  VELK_STORE_TRY(since);
  if (since.value().empty()) return false;
  std::vector<Hash> entries;
  for (const LogEntry& entry : since.value()) entries.push_back(entry.hash);
  auto lifting = roots_that_lift(store, {{identity, std::move(entries)}});
  VELK_STORE_TRY(lifting);
  return lifting.value().contains(identity);
}

}  // namespace velk::document::store_detail
