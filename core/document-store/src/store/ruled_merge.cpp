#include "ruled_merge.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "ruled_log_walk.h"
#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

namespace {

// Places of the stored log read at a time: a place is a time and a hash.
constexpr std::size_t kPlacesInPage = 4096;

// Calls `each` with the place of every stored entry of `root` but its
// genesis, in merge order, a page of places at a time.
Result<std::monostate, StoreError> each_stored_place(const DocumentStore& store, const Hash& root,
                                                     const std::function<void(const LogPlace&)>& each) {
  std::optional<LogPlace> after;
  for (;;) {
    auto page = store.persistence->log_places_after(root, after, kPlacesInPage);
    VELK_STORE_TRY(page);
    for (const LogPlace& place : page.value()) each(place);
    if (page.value().size() < kPlacesInPage) return std::monostate{};
    after = page.value().back();
  }
}

// What an entry of the log weighs held: its bytes and its signatures'.
std::size_t held_weight(const LogEntry& entry) {
  std::size_t bytes = entry.cbor.size();
  if (!entry.signatures) return bytes;
  for (const Signature& s : *entry.signatures) {
    bytes += s.uid.size() + s.algo.size() + s.sign.size() + (s.signer_id ? s.signer_id->size() : 0) +
             (s.claim ? s.claim->size() : 0);
  }
  return bytes;
}

// Whether `root`'s log, held to be judged (its genesis and signatures
// with it), weighs more than `bound` bytes; reads about that much of it, a
// page at a time.
Result<bool, StoreError> log_heavier_than(const DocumentStore& store, const Hash& root, std::size_t bound) {
  constexpr std::size_t kMostInPage = 512;
  auto genesis = store.persistence->get_log_entry(root);
  VELK_STORE_TRY(genesis);
  std::size_t bytes = genesis.value() ? held_weight(*genesis.value()) : 0;
  if (bytes > bound) return true;
  std::optional<LogPlace> after;
  for (std::size_t page = 4;;) {
    auto read = store.persistence->log_after(root, after, page);
    VELK_STORE_TRY(read);
    std::size_t read_bytes = 0;
    for (const LogEntry& entry : read.value()) read_bytes += held_weight(entry);
    bytes += read_bytes;
    if (bytes > bound) return true;
    if (read.value().size() < page) return false;
    after = LogPlace{read.value().back().time, read.value().back().hash};
    const std::size_t average = std::max<std::size_t>(read_bytes / read.value().size(), 1);
    page = std::clamp<std::size_t>((bound - bytes) / average + 1, 1, kMostInPage);
  }
}

}  // namespace

Result<MergePlan, StoreError> plan_ruled_merge(const DocumentStore& store, const Hash& root, const LogRule& rule,
                                               const std::vector<LogEntry>& added,
                                               const std::vector<LogEntry>& joined) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  auto stored = store.persistence->get_log_entry(root);
  VELK_STORE_TRY(stored);
  // What counted before: the log as stored, whose answer the rule mostly
  // remembers. What counts after: with the entries. The rule walks either
  // a page at a time: the merge holds what it keeps, not the log.
  std::set<Hash> before;
  if (stored.value()) {
    auto answer = rule_passed_over(store, rule, MergedLogWalk(store, *stored.value(), {}, {}, version.value()),
                                   version.value());
    if (!answer) return err(std::move(answer).error());
    before = std::move(answer).value();
  }
  std::optional<LogEntry> genesis = std::move(stored).value();
  std::set<Hash> added_hashes;
  for (const LogEntry& entry : added) {
    if (!genesis && entry.hash == root) genesis = entry;
    added_hashes.insert(entry.hash);
  }
  if (!genesis || genesis->prev) return err(StoreError(StoreError::NotFound{}));
  // A joined entry that counts is a change of what counts, as an entry
  // added is; it renders again only when its standing changes.
  std::set<Hash> joined_hashes;
  for (const LogEntry& entry : joined) {
    if (entry.hash == root) genesis = entry;
    joined_hashes.insert(entry.hash);
  }
  MergePlan plan;
  plan.root = root;
  plan.ruled = true;
  auto answer = rule_passed_over(store, rule, MergedLogWalk(store, *genesis, added, joined), std::nullopt);
  if (!answer) return err(std::move(answer).error());
  plan.passed_over = std::move(answer).value();
  // As roots_that_lift judges it: an entry that counts, or a change of
  // what else counts.
  const auto counts = [&](const Hash& hash) { return !plan.passed_over.contains(hash); };
  plan.counted_changed = std::any_of(added_hashes.begin(), added_hashes.end(), counts) ||
                         std::any_of(joined_hashes.begin(), joined_hashes.end(), counts) ||
                         [&] {
                           std::set<Hash> with_added = before;
                           with_added.insert(added_hashes.begin(), added_hashes.end());
                           return with_added != plan.passed_over;
                         }();
  // The history renders again from the earliest entry added or whose
  // standing changed: before it, what counts and the state it makes are as
  // they were, and so are their rows.
  bool late = genesis->time < 0, any = false;
  std::uint64_t from = 0;
  std::set<Hash> placed;  // of the entries added
  const auto place = [&](std::int64_t time, const Hash& hash) {
    ++plan.entries;
    late = late || time < 0;
    const bool changed = added_hashes.contains(hash) || before.contains(hash) != plan.passed_over.contains(hash);
    if (!changed) return;
    if (!any || static_cast<std::uint64_t>(time) < from) from = static_cast<std::uint64_t>(time);
    any = true;
  };
  auto read = each_stored_place(store, root, [&](const LogPlace& at) {
    if (added_hashes.contains(at.hash)) placed.insert(at.hash);
    place(at.time, at.hash);
  });
  if (!read) return err(std::move(read).error());
  for (const LogEntry& entry : added) {
    if (entry.hash != root && placed.insert(entry.hash).second) place(entry.time, entry.hash);
  }
  plan.from = any ? static_cast<std::int64_t>(from) : genesis->time;
  plan.whole = late || !any || static_cast<std::uint64_t>(genesis->time) >= from;
  plan.genesis = std::move(*genesis);
  return plan;
}

Result<std::optional<StoredDocument>, StoreError> ruled_row(const DocumentStore& store, const Hash& root) {
  auto row = store.persistence->get_document(root);
  VELK_STORE_TRY(row);
  if (row.value()) return std::move(row).value();
  auto trashed = store.persistence->get_trash(root);
  VELK_STORE_TRY(trashed);
  if (!trashed.value()) return std::optional<StoredDocument>{};
  TrashEntry& held = *trashed.value();
  return std::optional<StoredDocument>(StoredDocument{std::move(held.doc), std::move(held.luid), held.prev_edit});
}

Result<bool, StoreError> judged_beside_the_turn(const DocumentStore& store, const Hash& root) {
  auto row = ruled_row(store, root);
  if (!row) return err(std::move(row).error());
  if (!row.value()) return false;
  auto counted = store.persistence->count_log_after(root, std::nullopt, store.merges.in_turn + 1);
  VELK_STORE_TRY(counted);
  if (counted->entries > store.merges.in_turn) return true;
  // A slice holds the whole log and its render in full, rows at least as
  // heavy as what the entries set: a log heavier than half a piece leaves
  // too, for a run that reads it a page at a time.
  return log_heavier_than(store, root, store.merges.piece_bytes / 2);
}

Result<std::monostate, StoreError> remember_stored_answer(const DocumentStore& store, const Hash& root,
                                                          const LogRule& rule) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  if (!version.value() || rule.remembered(root, *version.value())) return std::monostate{};
  auto genesis = store.persistence->get_log_entry(root);
  VELK_STORE_TRY(genesis);
  if (!genesis.value()) return std::monostate{};
  const MergedLogWalk as_stored(store, std::move(*genesis.value()), {}, {}, version.value());
  auto answer = rule_passed_over(store, rule, as_stored, version.value());
  if (!answer) return err(std::move(answer).error());
  return std::monostate{};
}

}  // namespace velk::document::store_detail
