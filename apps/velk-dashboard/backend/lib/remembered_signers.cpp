/*
 * Answers questions about an identity from its stored log. Three readers take one part each of the
 * remembered answer for a root, and give nullopt both when the log could not be read and when
 * there is no answer for it, so a caller cannot tell these cases apart. The last function goes to
 * the backend for the log entries themselves.
 */
#include "velk/dashboard/remembered_signers.h"

#include <algorithm>
#include <utility>

#include "identity_log_cache.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::dashboard {

std::optional<std::map<Bytes, SignerFate>> stored_signers(const document::DocumentStore& store,
                                                          const document::Hash& root) {
  const auto answer = identity_rule::stored_answer(store, root);
  if (!answer || !answer.value()) return std::nullopt;
  return answer.value()->signers();
}

std::optional<std::map<Bytes, Bytes>> stored_named_signers(const document::DocumentStore& store,
                                                           const document::Hash& root) {
  const auto answer = identity_rule::stored_answer(store, root);
  if (!answer || !answer.value()) return std::nullopt;
  return answer.value()->named();
}

std::optional<std::set<document::Hash>> stored_passed_over(const document::DocumentStore& store,
                                                           const document::Hash& root) {
  const auto answer = identity_rule::stored_answer(store, root);
  if (!answer || !answer.value()) return std::nullopt;
  return answer.value()->passed_over();
}

// An empty log gives nullopt like a failed read, so a returned vector has at least one entry and
// its front is the first in merge order.
std::optional<std::vector<document::LogEntry>> merge_ordered_log(document::PersistenceBackend& db,
                                                                 const document::Hash& root) {
  auto log = db.log_for_root(root);
  if (!log || log.value().empty()) return std::nullopt;
  std::sort(log.value().begin(), log.value().end(), document::merge_order_less);
  return std::move(log).value();
}

}  // namespace velk::dashboard
