/*
 * Turns the store's schema and write checks into the yes or no a log rule asks for at each entry.
 * rule_passed_over hands the rule a log and the callback from entry_allowed; the rule calls it
 * with the states around an entry, and judge_change decides. An empty verdict means the change
 * passes, a filled one carries the rejection.
 */
#include "ruled_verdict.h"

#include <fmt/format.h>

#include <utility>

#include "velk/document/editing/validator.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::document {

namespace store_detail {

Result<std::optional<InjectOutcome>, StoreError> judge_change(const DocumentStore& store, const Hash& root,
                                                              const Document& current, const Document* after,
                                                              bool restore, const Bytes& uid) {
  using Verdict = std::optional<InjectOutcome>;
  std::optional<Document> next;
  if (after != nullptr) {
    if (auto type = current.doc_type()) {
      auto schema_ok = store.validate_schema(*type, after->value());
      if (!schema_ok) {
        if (auto* schema = schema_ok.error().as<StoreError::SchemaValidation>()) {
          return Verdict(InjectOutcome::rejected(
              fmt::format("inbound edit schema validation failed: {} error(s)", schema->errors.size())));
        }
        // A schema check that fails for another reason also rejects the change; it is not passed
        // on as a StoreError.
        return Verdict(InjectOutcome::rejected(
            fmt::format("inbound edit schema check failed: {}", schema_ok.error().display())));
      }
    }
    next = after->with_hash(root);
  }
  // Judged on the document's own history alone: no parent's child rules
  // and no resolver, which read other documents as they stand now and would
  // let the history's answer change with them.
  const Document before = current.with_hash(root);
  // A null state after the change stands for a deletion, so a restore is first judged as one even
  // when `after` is given.
  const cbor::Value* judged_after = next && !restore ? &next->value() : nullptr;
  // The write settings come from the state before the change, so an edit cannot loosen the rules
  // it is itself judged by.
  auto violations = validate_write(&before.value(), judged_after, current.write_settings(), uid, WriteCheckContext{});
  if (restore && next) {
    // Second pass for a restore, its errors added to the first's: one as a deletion and two as an
    // edit give "restore validation failed: 3 error(s)".
    auto edited = validate_write(&before.value(), &next->value(), current.write_settings(), uid, WriteCheckContext{});
    violations.insert(violations.end(), edited.begin(), edited.end());
  }
  if (violations.empty()) return Verdict{};
  return Verdict(InjectOutcome::rejected(
      fmt::format("{} validation failed: {} error(s)", restore ? "restore" : "edit", violations.size())));
}

std::set<Hash> rule_passed_over(const DocumentStore& store, const LogRule& rule,
                                const std::vector<LogEntry>& merge_ordered, std::optional<std::int64_t> version) {
  return rule.passed_over(merge_ordered, entry_allowed(store), version);
}

Result<std::set<Hash>, StoreError> rule_passed_over(const DocumentStore& store, const LogRule& rule,
                                                   const MergedLogWalk& merge_ordered,
                                                   std::optional<std::int64_t> version) {
  auto answer = rule.passed_over_in_pages(merge_ordered, entry_allowed(store), version);
  // Looked at before the answer, since a rule may return one from a walk that stopped short.
  // failure_ is not cleared by a later full walk, so one short walk fails the call.
  if (merge_ordered.failure()) return err(StoreError(*merge_ordered.failure()));
  if (!answer) return err(StoreError(PersistenceError::backend("the log changed while it was judged")));
  return std::move(*answer);
}

}  // namespace store_detail

// The callback holds the store by reference and must not outlive it.
EntryAllowed entry_allowed(const DocumentStore& store) {
  return [&store](const PlacedEntry& placed) {
    auto verdict = store_detail::judge_change(store, placed.entry.root, placed.before, placed.after,
                                              placed.update.is_restore, placed.envelope.uid().value_or(Bytes{}));
    // Allowed needs both a check that ran and no rejection in it: an error counts as not allowed.
    return verdict.ok() && !verdict.value().has_value();
  };
}

}  // namespace velk::document
