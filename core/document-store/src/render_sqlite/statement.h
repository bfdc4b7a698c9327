// One prepared statement on a locked connection: bind by position, run to
// its end, finalize on every path.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::document {

class Statement {
 public:
  // Prepares `sql` on `db`; check ok() before binding.
  Statement(sqlite3* db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }

  void bind_blob(int index, std::span<const std::uint8_t> bytes);
  void bind_blob(int index, const std::optional<std::span<const std::uint8_t>>& bytes);
  void bind_int(int index, const std::optional<std::int64_t>& value);
  void bind_text(int index, const std::string& text);

  // Steps until done; false on the first failure (of a bind or a step).
  bool run();
  // Steps until done, giving the first column of every row as text; none on
  // the first failure.
  std::optional<std::vector<std::string>> first_column();

 private:
  void note(int rc);

  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

}  // namespace velk::document
