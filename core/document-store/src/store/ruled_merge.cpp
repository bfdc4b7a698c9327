#include "ruled_merge.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <utility>

#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

namespace {

// The root's log in merge order, read a page at a time: ds.db is not held
// for the whole of it, and other writers go on between pages.
Result<std::vector<LogEntry>, StoreError> log_in_pages(const DocumentStore& store, const Hash& root) {
  constexpr std::size_t kMostInPage = 512;
  constexpr std::size_t kPageBytes = std::size_t{1} << 20;
  auto genesis = store.persistence->get_log_entry(root);
  VELK_STORE_TRY(genesis);
  std::vector<LogEntry> log;
  if (!genesis.value()) return log;
  log.push_back(std::move(*genesis.value()));
  std::optional<LogPlace> place;
  for (std::size_t page = 4;;) {
    auto read = store.persistence->log_after(root, place, page);
    VELK_STORE_TRY(read);
    std::size_t bytes = 0;
    for (LogEntry& entry : read.value()) {
      bytes += entry.cbor.size();
      log.push_back(std::move(entry));
    }
    if (read.value().size() < page) break;
    place = LogPlace{log.back().time, log.back().hash};
    const std::size_t average = std::max<std::size_t>(bytes / read.value().size(), 1);
    page = std::clamp<std::size_t>(kPageBytes / average, 1, kMostInPage);
  }
  return log;
}

}  // namespace

Result<MergePlan, StoreError> plan_ruled_merge(const DocumentStore& store, const Hash& root, const LogRule& rule,
                                               const std::vector<LogEntry>& added,
                                               const std::vector<LogEntry>& joined) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  auto stored = log_in_pages(store, root);
  if (!stored) return err(std::move(stored).error());
  std::vector<LogEntry> log = std::move(stored).value();
  std::sort(log.begin(), log.end(), merge_order_less);
  // What counted before: the log as stored, whose answer the rule mostly
  // remembers. What counts after: with the entries.
  std::set<Hash> before = log.empty() ? std::set<Hash>{} : rule_passed_over(store, rule, log, version.value());
  std::set<Hash> added_hashes;
  for (const LogEntry& entry : added) {
    const auto same = [&](const LogEntry& held) { return held.hash == entry.hash; };
    if (std::none_of(log.begin(), log.end(), same)) log.push_back(entry);
    added_hashes.insert(entry.hash);
  }
  // A joined entry that counts is a change of what counts, as an entry
  // added is; it renders again only when its standing changes.
  std::set<Hash> joined_hashes;
  for (const LogEntry& entry : joined) {
    for (LogEntry& held : log) {
      if (held.hash == entry.hash) held = entry;
    }
    joined_hashes.insert(entry.hash);
  }
  std::sort(log.begin(), log.end(), merge_order_less);
  if (log.empty() || log.front().prev || log.front().hash != root) return err(StoreError(StoreError::NotFound{}));
  MergePlan plan;
  plan.root = root;
  plan.ruled = true;
  plan.entries = log.size() - 1;
  plan.passed_over = rule_passed_over(store, rule, log, std::nullopt);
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
  bool late = false, any = false;
  std::uint64_t from = 0;
  for (const LogEntry& entry : log) {
    late = late || entry.time < 0;
    const bool changed = added_hashes.contains(entry.hash) || before.contains(entry.hash) != plan.passed_over.contains(entry.hash);
    if (!changed || entry.hash == root) continue;
    if (!any || static_cast<std::uint64_t>(entry.time) < from) from = static_cast<std::uint64_t>(entry.time);
    any = true;
  }
  plan.from = any ? static_cast<std::int64_t>(from) : log.front().time;
  plan.whole = late || !any || static_cast<std::uint64_t>(log.front().time) >= from;
  plan.genesis = std::move(log.front());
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
  return counted->entries > store.merges.in_turn;
}

Result<std::monostate, StoreError> remember_stored_answer(const DocumentStore& store, const Hash& root,
                                                          const LogRule& rule) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  if (!version.value() || rule.remembered(root, *version.value())) return std::monostate{};
  auto log = log_in_pages(store, root);
  if (!log) return err(std::move(log).error());
  std::sort(log.value().begin(), log.value().end(), merge_order_less);
  if (!log.value().empty()) (void)rule_passed_over(store, rule, log.value(), version.value());
  return std::monostate{};
}

}  // namespace velk::document::store_detail
