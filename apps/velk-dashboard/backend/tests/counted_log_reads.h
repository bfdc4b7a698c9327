// A persistence that forwards everything to another and counts the log it
// hands out: reads of a root's whole log, and every log row read, however.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "forwarding_persistence.h"

namespace velk::dashboard::testing {

// Each override asks the wrapped persistence first and passes its answer on unchanged, tallying
// rows from what came back, so a failed read adds no rows. Reads that give a log go through one
// helper, while the single-entry read counts for itself.
class CountedLogReads final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;

  // Counts calls of log_for_root, failed ones included, since it is raised before the read.
  std::atomic<std::size_t> whole_logs{0};
  std::atomic<std::size_t> rows{0};

  R<std::optional<document::LogEntry>> get_log_entry(const Hash& hash) override {
    auto entry = inner_->get_log_entry(hash);
    // Two layers are checked: the read may have failed, or succeeded without finding an entry. A
    // row counts when both hold something.
    if (entry && entry->has_value()) ++rows;
    return entry;
  }
  R<Log> log_for_root(const Hash& root) override {
    ++whole_logs;
    return counted(inner_->log_for_root(root));
  }
  R<Log> log_received_since(const Hash& root, std::int64_t since) override {
    return counted(inner_->log_received_since(root, since));
  }
  R<Log> log_received_after(std::int64_t since) override { return counted(inner_->log_received_after(since)); }
  R<Log> log_received_page(std::int64_t since, std::size_t limit) override {
    return counted(inner_->log_received_page(since, limit));
  }
  R<Log> log_received_page_of(const std::vector<Hash>& roots, std::int64_t since,
                              const std::optional<std::string>& type, std::size_t limit) override {
    return counted(inner_->log_received_page_of(roots, since, type, limit));
  }
  R<Log> log_after(const Hash& root, const std::optional<document::LogPlace>& after, std::size_t limit) override {
    return counted(inner_->log_after(root, after, limit));
  }
  R<Log> tree_log_page(const Hash& root, std::int64_t since, const std::optional<std::string>& type,
                       std::size_t limit) override {
    return counted(inner_->tree_log_page(root, since, type, limit));
  }

 private:
  // Takes the log over and hands it back: a log of three entries adds 3, an empty one adds 0, and
  // an error passes through untouched.
  R<Log> counted(R<Log> log) {
    if (log) rows += log->size();
    return log;
  }
};

}  // namespace velk::dashboard::testing
