// A persistence that forwards everything to another, and stores `between`
// once, right after the first read of its root's log or of that log's
// version: an entry that lands between a caller's two reads.
#pragma once

#include <optional>

#include "forwarding_persistence.h"

namespace velk::dashboard::testing {

class StoresBetweenReads final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;

  std::optional<document::LogEntry> between;

  R<Log> log_for_root(const Hash& root) override {
    auto log = inner_->log_for_root(root);
    store_between(root);
    return log;
  }
  R<std::optional<std::int64_t>> log_version(const Hash& root) override {
    auto version = inner_->log_version(root);
    store_between(root);
    return version;
  }

 private:
  void store_between(const Hash& root) {
    if (!between || between->root != root) return;
    document::LogEntry entry = std::move(*between);
    between.reset();
    (void)inner_->append_log(std::move(entry));
  }
};

}  // namespace velk::dashboard::testing
