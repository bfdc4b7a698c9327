// The verdict of the store's checks on an entry of a root whose genesis's
// type has a log rule, and that rule's answer with those checks.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "ruled_log_walk.h"
#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/editing/update.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/log_rule.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

// The verdict on a change of `root` by `uid` from `current`, the state its
// log gives just before it in merge order, to `after` (none for a
// deletion): none when it passes. A restore (`restore`) is judged as a
// deletion is, and what its other operators change as an edit is: written
// beside a restore, an edit gets past no rule. Only that state counts: no
// other document (a parent) and no permission resolver.
Result<std::optional<InjectOutcome>, StoreError> judge_change(const DocumentStore& store, const Hash& root,
                                                              const Document& current, const Document* after,
                                                              bool restore, const Bytes& uid);

// `rule`'s entries of `merge_ordered` that do not count, the store's checks
// applied to each where it stands; `version`: that of the root's log as
// stored, when `merge_ordered` is it.
std::set<Hash> rule_passed_over(const DocumentStore& store, const LogRule& rule,
                               const std::vector<LogEntry>& merge_ordered,
                               std::optional<std::int64_t> version = std::nullopt);

// The same for a log walked in pages: an error when a walk of it stopped
// short, or the rule found it changed between its walks.
Result<std::set<Hash>, StoreError> rule_passed_over(const DocumentStore& store, const LogRule& rule,
                                                   const MergedLogWalk& merge_ordered,
                                                   std::optional<std::int64_t> version = std::nullopt);

}  // namespace velk::document::store_detail
