// Prepared statements of one connection, kept by their SQL text for the
// connection's life: preparing costs more than running most of our
// statements. Not thread-safe: used only under the connection's lock.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::document::sqlite {

class StatementCache {
 public:
  StatementCache() = default;
  ~StatementCache() { clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The idle statement for `sql`, taken out of the cache, or null when there
  // is none (never prepared, or in use by a statement still stepping).
  sqlite3_stmt* take(std::string_view sql);
  // Keeps `stmt`, already reset and unbound, for the next use of `sql`; it is
  // finalized instead when one is kept already or the cache is full.
  void put_back(std::string sql, sqlite3_stmt* stmt);
  // Finalizes every kept statement; the connection cannot close cleanly
  // while any is left.
  void clear();
  std::size_t size() const { return idle_.size(); }

  // Filters make statements of many shapes; past this many the extra ones
  // are prepared for one use only.
  static constexpr std::size_t kCapacity = 128;

 private:
  // Looked up by string_view: a lookup allocates nothing.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> idle_;
};

}  // namespace velk::document::sqlite
