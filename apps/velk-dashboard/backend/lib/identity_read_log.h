// An identity document's log as the signer rule reads it: what each entry
// tells the rule, read in one walk of the log, and the log walked again
// for each replay, which reads an entry's update only where it applies it.
// So an answer holds the summaries and one body at a time, not the log; a
// removal's keep list, of any length, is held as the places it keeps here.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "identity_log_entry.h"
#include "velk/document/document.h"
#include "velk/document/hash.h"
#include "velk/document/log_rule.h"
#include "velk/document/persistence.h"

namespace velk::dashboard::identity_rule {

class ReadLog {
 public:
  // Reads `log`, which must outlive this; ok() false when it could not be
  // read to its end.
  explicit ReadLog(const document::LogWalk& log);

  // In merge order, the genesis first.
  const std::vector<ReadEntry>& entries() const { return entries_; }
  // The genesis as a document; none when it does not read.
  const std::optional<document::Document>& genesis() const { return genesis_; }

  // Calls `each` with every entry after the genesis, by its index, while
  // the log holds what it was read with. False, and ok() false from then
  // on, when a walk stops short or finds the log changed: an answer found
  // from such walks is no log's.
  bool walk(const std::function<void(std::size_t, const document::LogEntry&)>& each) const;
  bool ok() const { return ok_; }

 private:
  const document::LogWalk* log_;
  std::vector<ReadEntry> entries_;
  std::optional<document::Document> genesis_;
  mutable bool ok_ = true;
};

// A log held whole (merge order, the genesis first), walked as the store
// walks one it reads a page at a time.
class HeldLog final : public document::LogWalk {
 public:
  explicit HeldLog(const std::vector<document::LogEntry>& merge_ordered);
  const document::Hash& root() const override { return root_; }
  bool walk(const std::function<void(const document::LogEntry&)>& each) const override;

 private:
  const std::vector<document::LogEntry>* log_;
  document::Hash root_;
};

}  // namespace velk::dashboard::identity_rule
