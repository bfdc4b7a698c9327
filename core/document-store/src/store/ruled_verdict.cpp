#include "ruled_verdict.h"

#include <fmt/format.h>

#include <utility>

#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/validator.h"
#include "velk/document/store_ops/entry_allowed.h"

namespace velk::document {

namespace store_detail {

Result<std::optional<InjectOutcome>, StoreError> judge_ruled(const DocumentStore& store, const Hash& root,
                                                             const Document& current, const Update& update,
                                                             const Bytes& uid) {
  using Verdict = std::optional<InjectOutcome>;
  std::optional<Document> after;
  if (!update.is_restore) {
    auto applied = apply_update(current.value(), update);
    if (!applied) return err(StoreError(std::move(applied).error()));
    if (applied.value()) {
      auto next = Document::from_value(std::move(*applied.value()));
      if (!next) return err(StoreError(std::move(next).error()));
      if (auto type = current.doc_type()) {
        auto schema_ok = store.validate_schema(*type, next->value());
        if (!schema_ok) {
          if (auto* schema = schema_ok.error().as<StoreError::SchemaValidation>()) {
            return Verdict(InjectOutcome::rejected(
                fmt::format("inbound edit schema validation failed: {} error(s)", schema->errors.size())));
          }
          return Verdict(InjectOutcome::rejected(
              fmt::format("inbound edit schema check failed: {}", schema_ok.error().display())));
        }
      }
      after = next->with_hash(root);
    }
  }
  const Document before = current.with_hash(root);
  auto violations = validate_write(&before.value(), after ? &after->value() : nullptr, current.write_settings(), uid,
                                   write_context(store));
  if (violations.empty()) return Verdict{};
  return Verdict(InjectOutcome::rejected(fmt::format("{} validation failed: {} error(s)",
                                                     update.is_restore ? "restore" : "edit", violations.size())));
}

std::set<Hash> rule_passed_over(const DocumentStore& store, const LogRule& rule,
                                const std::vector<LogEntry>& merge_ordered) {
  return rule.passed_over(merge_ordered, entry_allowed(store));
}

}  // namespace store_detail

EntryAllowed entry_allowed(const DocumentStore& store) {
  return [&store](const LogEntry& entry, const Document& before) {
    auto envelope = Document::from_cbor(entry.cbor);
    if (!envelope) return false;
    const cbor::Value* raw = envelope->get("update");
    if (raw == nullptr) return false;
    auto update = parse_update(*raw);
    if (!update) return false;
    auto verdict = store_detail::judge_ruled(store, entry.root, before, update.value(),
                                             envelope->uid().value_or(Bytes{}));
    return verdict.ok() && !verdict.value().has_value();
  };
}

}  // namespace velk::document
