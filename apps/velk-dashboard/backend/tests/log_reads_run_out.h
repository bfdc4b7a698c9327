// A persistence that forwards everything to another, except that reads of
// a root's whole log and of its version fail once `reads_left` of them have
// been made (ds.db busy from some moment on), wherever that moment falls
// among a caller's reads.
#pragma once

#include <atomic>
#include <optional>

#include "forwarding_persistence.h"

namespace velk::dashboard::testing {

class LogReadsRunOut final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;

  std::atomic<int> reads_left{1 << 30};

  R<Log> log_for_root(const Hash& root) override {
    if (!spend()) return err(document::PersistenceError::backend("database is locked"));
    return inner_->log_for_root(root);
  }
  R<std::optional<std::int64_t>> log_version(const Hash& root) override {
    if (!spend()) return err(document::PersistenceError::backend("database is locked"));
    return inner_->log_version(root);
  }

 private:
  bool spend() { return reads_left.fetch_sub(1) > 0; }
};

}  // namespace velk::dashboard::testing
