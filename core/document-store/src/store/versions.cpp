/*
 * Rebuilds the states of a document by replaying its log: the first entry is the original, and
 * each later entry's `update` is applied to the state before it. replay_edits runs the same full
 * replay and then moves out one page of it, newest first.
 */
#include "velk/document/store_ops/versions.h"

#include <utility>

#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"

namespace velk::document {

Result<std::optional<DocumentVersions>, StoreError> inspect_versions(const DocumentStore& store,
                                                                    const Hash& root) {
  auto log = store.persistence->log_for_root(root);
  VELK_STORE_TRY(log);
  auto& entries = log.value();
  // A root without a log is an empty result, not an error.
  if (entries.empty()) return std::optional<DocumentVersions>{};

  auto original = Document::from_cbor(entries.front().cbor);
  VELK_STORE_TRY(original);
  DocumentVersions versions{std::move(original).value(), {}, {}};
  versions.edits.assign(std::make_move_iterator(entries.begin() + 1),
                        std::make_move_iterator(entries.end()));
  // With this first state, `states` is one longer than `edits`: states[i + 1] is the document
  // after edits[i].
  versions.states.emplace_back(versions.original);

  std::optional<Document> current = versions.original;
  for (const auto& entry : versions.edits) {
    // Once an update has removed the document, later edits are not decoded. They still get an
    // empty state each, which keeps the two lists aligned.
    if (!current) {
      versions.states.emplace_back(std::nullopt);
      continue;
    }
    auto envelope = Document::from_cbor(entry.cbor);
    VELK_STORE_TRY(envelope);
    const cbor::Value* update_value = envelope->get("update");
    if (!update_value) {
      return err(StoreError(OperatorError::invalid("edit envelope missing `update`")));
    }
    auto update = parse_update(*update_value);
    VELK_STORE_TRY(update);
    auto applied = apply_update(current->value(), update.value());
    VELK_STORE_TRY(applied);
    if (applied.value()) {
      auto next = Document::from_value(std::move(*applied.value()));
      VELK_STORE_TRY(next);
      current = std::move(next).value();
    } else {
      current.reset();
    }
    versions.states.push_back(current);
  }
  return std::optional<DocumentVersions>{std::move(versions)};
}

Result<std::optional<EditHistory>, StoreError> replay_edits(const DocumentStore& store,
                                                           const Hash& root, std::uint64_t limit,
                                                           std::uint64_t offset) {
  auto versions = inspect_versions(store, root);
  if (!versions) return err(std::move(versions).error());
  if (!versions.value()) return std::optional<EditHistory>{};
  DocumentVersions& v = *versions.value();
  // The count is of the whole history, not of the page, and is returned even when `offset` lies
  // past the end.
  EditHistory history{std::move(v.original), static_cast<std::int64_t>(v.edits.size()), {}, {}};
  const std::size_t n = v.edits.size();
  // Comparing i - offset with `limit` avoids the overflow that offset + limit could have. With 5
  // edits, offset 1 and limit 2, i is 1 then 2, giving edits[3] with states[4], then edits[2] with
  // states[3].
  for (std::uint64_t i = offset; i < n && i - offset < limit; ++i) {
    const std::size_t at = n - 1 - static_cast<std::size_t>(i);
    history.edits.push_back(std::move(v.edits[at]));
    history.states.push_back(std::move(v.states[at + 1]));  // states[0] is the genesis
  }
  return std::optional<EditHistory>{std::move(history)};
}

}  // namespace velk::document
