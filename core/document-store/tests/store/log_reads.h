// Counts the edit-log rows ds.db hands to the store, in all and within one
// transaction: a writer's transaction holds the store's turn, so what it
// reads there is what every other writer waits behind.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace velk::document::testing {

class LogReads {
 public:
  // Hangs itself on `db`'s trace hook until destroyed; install it while no
  // other thread uses the connection.
  explicit LogReads(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT | SQLITE_TRACE_ROW, &LogReads::trace, this);
  }
  ~LogReads() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  LogReads(const LogReads&) = delete;
  LogReads& operator=(const LogReads&) = delete;

  std::size_t total() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  std::size_t most_in_one_transaction() const {
    std::lock_guard lock(mutex_);
    return most_;
  }

 private:
  static int trace(unsigned type, void* context, void* statement, void* detail) {
    auto* self = static_cast<LogReads*>(context);
    auto* stmt = static_cast<sqlite3_stmt*>(statement);
    std::lock_guard lock(self->mutex_);
    if (type == SQLITE_TRACE_STMT) {
      const char* sql = static_cast<const char*>(detail);
      if (sql != nullptr && std::strncmp(sql, "BEGIN", 5) == 0) self->current_ = 0;
      return 0;
    }
    const char* sql = sqlite3_sql(stmt);
    if (sql == nullptr || std::strstr(sql, "FROM _ds_log") == nullptr) return 0;
    ++self->total_;
    if (sqlite3_get_autocommit(self->db_) == 0) self->most_ = std::max(self->most_, ++self->current_);
    return 0;
  }

  sqlite3* db_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t current_ = 0;  // rows of the transaction under way
  std::size_t most_ = 0;
};

}  // namespace velk::document::testing
