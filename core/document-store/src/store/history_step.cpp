/*
 * Steps a root's history forward, turning each log entry into a new replay state and, on request,
 * the render operations that go with it. A genesis is rendered as a change from nothing; each
 * later entry is decoded, its update applied to the state so far, and the result compared with
 * that state. The caller must pass entries in merge order, since each one builds on the state the
 * last one left.
 */
#include "history_step.h"

#include <utility>

#include "support.h"
#include "velk/document/editing/apply.h"
#include "velk/document/editing/update.h"

namespace velk::document::store_detail {

namespace {

// Checks for failure before pushing anything, so a failed render leaves `ops` as it was.
Result<std::monostate, StoreError> append(std::vector<RenderOp>& ops, Result<std::vector<RenderOp>, StoreError> more) {
  if (!more) return err(std::move(more).error());
  for (auto& op : more.value()) ops.push_back(std::move(op));
  return std::monostate{};
}

}  // namespace

Result<std::monostate, StoreError> genesis_history(const DocumentStore& store, const Hash& root, const Document& genesis,
                                                   std::int64_t time, std::vector<RenderOp>& ops) {
  const auto type = genesis.doc_type();
  // A genesis without a type renders nothing and is no error.
  if (!type) return std::monostate{};
  return append(ops, store.render_ops_for_change(*type, root, nullptr, &genesis, time,
                                                 actor_of(genesis.uid().value_or(Bytes{}))));
}

// Each change to `at` comes after the last step that can fail on its path, so an error leaves `at`
// and `ops` untouched.
Result<bool, StoreError> step_history(const DocumentStore& store, const Hash& root, const Bytes& luid,
                                      const LogEntry& entry, ReplayedState& at, std::vector<RenderOp>* ops) {
  auto envelope = Document::from_cbor(entry.cbor);
  VELK_STORE_TRY(envelope);
  const cbor::Value* raw = envelope->get("update");
  if (!raw) return err(StoreError(OperatorError::invalid("edit envelope missing `update`")));
  auto update = parse_update(*raw);
  if (!update) return err(StoreError(std::move(update).error()));
  auto applied = apply_update(at.state.value(), update.value());
  if (!applied) return err(StoreError(std::move(applied).error()));
  const auto type = at.state.doc_type();
  // An empty result is a tombstone. A second one in a row archives nothing, as `deleted` is
  // already set.
  if (!applied.value()) {
    if (ops && !at.deleted && type) {
      auto archived = append(*ops, store.render_ops_for_document(*type, root, &at.state, entry.time, luid));
      if (!archived) return err(std::move(archived).error());
    }
    at.deleted = true;
  } else {
    auto next = Document::from_value(std::move(*applied.value()));
    VELK_STORE_TRY(next);
    if (update->is_restore && at.deleted) {
      // Back from its deletion: its items are current again.
      if (ops && type && next->doc_type()) {
        const auto writer = actor_of(envelope->uid().value_or(Bytes{}));
        auto back = append(*ops, store.render_ops_for_change(*type, root, nullptr, &next.value(), entry.time, writer));
        if (!back) return err(std::move(back).error());
      }
      at.deleted = false;
    } else if (ops && !at.deleted && type && next->doc_type()) {
      // A restore of a live document changes it as the same edit would.
      const auto writer = actor_of(envelope->uid().value_or(Bytes{}));
      auto changed = append(*ops, store.render_ops_for_change(*type, root, &at.state, &next.value(), entry.time, writer));
      if (!changed) return err(std::move(changed).error());
    }
    // Replaced only now, because the render above needs the old state to compare with.
    at.state = std::move(next).value();
  }
  at.last_hash = entry.hash;
  at.last_time = entry.time;
  return update->is_restore;
}

}  // namespace velk::document::store_detail
