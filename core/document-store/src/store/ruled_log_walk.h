// The log a ruled root's merge judges (ruled_merge.h): the stored log with
// the run's entries added and the signatures copies join, walked in merge
// order a page at a time (HistoryWalk), so that the rule's verdict holds
// what the rule keeps of each entry, not the log.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velk/document/errors.h"
#include "velk/document/log_rule.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"

namespace velk::document::store_detail {

class MergedLogWalk final : public LogWalk {
 public:
  // `genesis`: the root's; `added`: entries of it not logged yet (those
  // logged meanwhile are walked once); `joined`: logged or added entries as
  // copies give them, with the signatures they join. `version`: that of the
  // stored log walked, under which the rule may remember its answer: a walk
  // that finds the log moved from it by its end stops short, its answer
  // another log's.
  MergedLogWalk(const DocumentStore& store, LogEntry genesis, std::vector<LogEntry> added,
                std::vector<LogEntry> joined, std::optional<std::int64_t> version = std::nullopt);

  const Hash& root() const override { return genesis_.hash; }
  bool walk(const std::function<void(const LogEntry&)>& each) const override;
  // Why the last walk that did not reach the end of the log stopped.
  const std::optional<StoreError>& failure() const { return failure_; }

 private:
  const DocumentStore* store_;
  LogEntry genesis_;
  std::vector<LogEntry> added_;
  std::vector<LogEntry> joined_;
  std::optional<std::int64_t> version_;
  mutable std::optional<StoreError> failure_;
};

}  // namespace velk::document::store_detail
