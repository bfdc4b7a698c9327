// A persistence that forwards everything to another, except that a read of
// a root's whole log fails while `fail_whole_logs` is set (a busy or
// briefly unreadable ds.db).
#pragma once

#include <atomic>

#include "forwarding_persistence.h"

namespace velk::dashboard::testing {

class FlakyWholeLogs final : public ForwardingPersistence {
 public:
  using ForwardingPersistence::ForwardingPersistence;

  std::atomic<bool> fail_whole_logs{false};

  R<Log> log_for_root(const Hash& root) override {
    if (fail_whole_logs) return err(document::PersistenceError::backend("database is locked"));
    return inner_->log_for_root(root);
  }
};

}  // namespace velk::dashboard::testing
