/*
 * Rebuilds a document's state by sorting a root's log into merge order, taking the first entry's
 * document as the starting state and applying the `update` of each later entry to it. The log rule
 * is looked up once, at the start, and yields the set of hashes whose entries are skipped. A
 * cursor and the running state persist between calls, so a replay can stop before a given entry,
 * be inspected, and then go on; it never goes back.
 */
#include "log_replay.h"

#include <algorithm>
#include <utility>

#include "ruled_verdict.h"
#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"

namespace velk::document::store_detail {

Result<std::optional<std::string>, StoreError> genesis_type(const DocumentStore& store, const Hash& root) {
  auto genesis = store.persistence->get_log_entry(root);
  VELK_STORE_TRY(genesis);
  const std::optional<LogEntry>& entry = genesis.value();
  // An entry with a `prev` is not a genesis, so its hash gets the same empty answer as an unknown
  // one.
  if (!entry || entry->prev) return std::optional<std::string>{};
  return entry->doc_type;
}

Result<std::shared_ptr<const LogRule>, StoreError> root_log_rule(const DocumentStore& store, const Hash& root) {
  auto type = genesis_type(store, root);
  if (!type) return err(std::move(type).error());
  if (!type.value()) return std::shared_ptr<const LogRule>{};
  return store.log_rule(*type.value());
}

Result<LogReplay, StoreError> LogReplay::start(const DocumentStore& store, std::vector<LogEntry> log,
                                               std::optional<std::int64_t> version) {
  if (log.empty()) return err(StoreError(StoreError::NotFound{}));
  // The front must be the genesis from here on: its type selects the rule and its document seeds
  // the state.
  std::sort(log.begin(), log.end(), merge_order_less);
  std::set<Hash> passed_over;
  if (log.front().doc_type) {
    if (auto rule = store.log_rule(*log.front().doc_type)) passed_over = rule_passed_over(store, *rule, log, version);
  }
  auto first = Document::from_cbor(log.front().cbor);
  VELK_STORE_TRY(first);
  // Hash and time are copied out here because the next statement moves `log` away.
  ReplayedState state{std::move(first).value(), false, log.front().hash, log.front().time};
  return LogReplay(std::move(log), std::move(passed_over), std::move(state));
}

Result<LogReplay, StoreError> LogReplay::of_stored(const DocumentStore& store, const Hash& root) {
  auto version = store.persistence->log_version(root);
  VELK_STORE_TRY(version);
  auto log = store.persistence->log_for_root(root);
  VELK_STORE_TRY(log);
  return start(store, std::move(log).value(), version.value());
}

Result<std::monostate, StoreError> LogReplay::up_to(const LogEntry& entry) {
  // The cursor stays on the first entry not replayed. With G, A, B, C, `up_to(B)` applies A and
  // leaves `next_` at 2, so a following `to_end` applies B and C. An entry that fails is not
  // stepped over.
  for (; next_ < log_.size() && merge_order_less(log_[next_], entry); ++next_) {
    auto stepped = step(log_[next_]);
    if (!stepped) return stepped;
  }
  return std::monostate{};
}

Result<std::monostate, StoreError> LogReplay::to_end() { return to_end(BeforeEach{}); }

Result<std::monostate, StoreError> LogReplay::to_end(const BeforeEach& before_each) {
  for (; next_ < log_.size(); ++next_) {
    if (before_each) {
      auto judged = before_each(log_[next_], state_);
      if (!judged) return judged;
    }
    auto stepped = step(log_[next_]);
    if (!stepped) return stepped;
  }
  return std::monostate{};
}

Result<std::monostate, StoreError> LogReplay::step(const LogEntry& entry) {
  // Returning here also keeps `last_hash` and `last_time` at the last entry that counted.
  if (passed_over_.contains(entry.hash)) return std::monostate{};
  auto envelope = Document::from_cbor(entry.cbor);
  VELK_STORE_TRY(envelope);
  const cbor::Value* raw = envelope->get("update");
  if (!raw) return err(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto update = parse_update(*raw);
  if (!update) return err(StoreError(std::move(update).error()));
  auto applied = apply_update(state_.state.value(), update.value());
  if (!applied) return err(StoreError(std::move(applied).error()));
  if (!applied.value()) {
    // A tombstone leaves the state as it was; it stays deleted until a restore.
    state_.deleted = true;
  } else {
    auto next = Document::from_value(std::move(*applied.value()));
    VELK_STORE_TRY(next);
    state_.state = std::move(next).value();
    // An ordinary edit sorted after a tombstone still changes the state but leaves `deleted` set.
    if (update->is_restore) state_.deleted = false;
  }
  // Tombstones move these on too; an entry that fails returns earlier, with `state_` untouched.
  state_.last_hash = entry.hash;
  state_.last_time = entry.time;
  return std::monostate{};
}

}  // namespace velk::document::store_detail
