/*
 * Presents a stored log and entries not yet in it as one sequence, handed entry by entry to a
 * callback. The constructor cleans the added entries; walk then streams them merged with the
 * stored ones, swapping in the joined copy where there is one. A walk returns false and leaves its
 * reason in failure_ when a read fails or the log's version has moved.
 */
#include "ruled_log_walk.h"

#include <algorithm>
#include <utility>

#include "merge_replay.h"
#include "velk/document/store_ops/apply_envelope.h"

namespace velk::document::store_detail {

namespace {

// The reference points into `joined` or is `entry` itself, so it lasts no longer than they do.
const LogEntry& as_joined(const std::vector<LogEntry>& joined, const LogEntry& entry) {
  const auto found = std::find_if(joined.begin(), joined.end(), [&](const LogEntry& j) { return j.hash == entry.hash; });
  return found == joined.end() ? entry : *found;
}

}  // namespace

MergedLogWalk::MergedLogWalk(const DocumentStore& store, LogEntry genesis, std::vector<LogEntry> added,
                             std::vector<LogEntry> joined, std::optional<std::int64_t> version)
    : store_(&store),
      genesis_(std::move(genesis)),
      added_(std::move(added)),
      joined_(std::move(joined)),
      version_(version) {
  // The genesis is walked first, once, whichever way it came.
  std::erase_if(added_, [&](const LogEntry& entry) { return !entry.prev || entry.hash == genesis_.hash; });
  // std::unique drops only neighbours, so the sort has to come first.
  std::sort(added_.begin(), added_.end(), merge_order_less);
  added_.erase(std::unique(added_.begin(), added_.end(),
                           [](const LogEntry& a, const LogEntry& b) { return a.hash == b.hash; }),
               added_.end());
}

bool MergedLogWalk::walk(const std::function<void(const LogEntry&)>& each) const {
  MergePlan plan;
  plan.root = genesis_.hash;
  plan.genesis = genesis_;
  auto history = HistoryWalk::start(*store_, plan, added_, Bytes{});
  if (!history) {
    failure_ = std::move(history).error();
    return false;
  }
  each(as_joined(joined_, genesis_));
  for (;;) {
    auto next = history->peek();
    if (!next) {
      failure_ = std::move(next).error();
      return false;
    }
    if (next.value() == nullptr) break;
    // Only read: peek moves past it, and take would replay it.
    each(as_joined(joined_, *next.value()));
  }
  // Checked after the last entry: with version 7 given and 8 found here, walk returns false
  // although `each` already saw the whole log, so a caller must discard what it gathered.
  if (!version_) return true;
  // The pages were read between other writers' transactions.
  auto now = store_->persistence->log_version(genesis_.hash);
  if (!now) {
    failure_ = StoreError(std::move(now).error());
    return false;
  }
  if (now.value() == version_) return true;
  failure_ = StoreError(PersistenceError::backend("the log moved while it was walked"));
  return false;
}

}  // namespace velk::document::store_detail
