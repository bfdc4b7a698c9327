// A root's log replayed in merge order one entry at a time, and the log rule
// that decides which of its entries count. The rule of a root is that of its
// genesis's type: an edit that changes the `_type` a row holds cannot switch
// it off, and every device reads it from the same entry.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <set>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/log_rule.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

// The `_type` of a root's genesis; none when this store does not hold it.
Result<std::optional<std::string>, StoreError> genesis_type(const DocumentStore& store, const Hash& root);

// None for a root whose genesis this store does not hold, or whose type has
// no log rule.
Result<std::shared_ptr<const LogRule>, StoreError> root_log_rule(const DocumentStore& store, const Hash& root);

class LogReplay {
 public:
  // `log`: every entry of one root, in any order (not empty). The entries the
  // rule of the genesis's type passes over are left out of the replay.
  // `version`: that of the root's log as stored, when `log` is it.
  static Result<LogReplay, StoreError> start(const DocumentStore& store, std::vector<LogEntry> log,
                                             std::optional<std::int64_t> version = std::nullopt);

  // The root's log as stored, with its version.
  static Result<LogReplay, StoreError> of_stored(const DocumentStore& store, const Hash& root);

  // Replays the entries that sort before `entry` in merge order.
  Result<std::monostate, StoreError> up_to(const LogEntry& entry);
  Result<std::monostate, StoreError> to_end();
  // The same, calling `before_each` with each entry and the state just
  // before it (passed-over entries too); an error of it ends the replay.
  using BeforeEach = std::function<Result<std::monostate, StoreError>(const LogEntry&, const ReplayedState&)>;
  Result<std::monostate, StoreError> to_end(const BeforeEach& before_each);

  const ReplayedState& state() const { return state_; }
  bool counts(const Hash& entry) const { return !passed_over_.contains(entry); }

 private:
  LogReplay(std::vector<LogEntry> log, std::set<Hash> passed_over, ReplayedState first)
      : log_(std::move(log)), passed_over_(std::move(passed_over)), state_(std::move(first)) {}
  Result<std::monostate, StoreError> step(const LogEntry& entry);

  std::vector<LogEntry> log_;  // merge order
  std::set<Hash> passed_over_;
  std::size_t next_ = 1;  // the genesis is the starting state
  ReplayedState state_;
};

}  // namespace velk::document::store_detail
