/*
 * Keeps idle prepared statements by SQL text; taking one removes it from the map, so no two users
 * share a statement.
 */
#include "velk/document/sqlite/statement_cache.h"

#include <utility>

namespace velk::document::sqlite {

sqlite3_stmt* StatementCache::take(std::string_view sql) {
  auto it = idle_.find(sql);
  if (it == idle_.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  idle_.erase(it);
  return stmt;
}

void StatementCache::put_back(std::string sql, sqlite3_stmt* stmt) {
  // A full cache, or an idle statement already under this text, means this one is finalized
  // instead.
  if (idle_.size() >= kCapacity || !idle_.try_emplace(std::move(sql), stmt).second) sqlite3_finalize(stmt);
}

void StatementCache::clear() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
}

}  // namespace velk::document::sqlite
