// The error value of the SQLite layer: SQLite's primary and extended result
// codes and an optional message.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

namespace velk::document {

struct DatabaseError {
  int code = SQLITE_ERROR;           // primary result code
  int extended_code = SQLITE_ERROR;  // extended result code
  std::optional<std::string> message;

  // The message when there is one, else "Error code {extended}: {SQLite's
  // description of it}" ("Unknown errod code" when SQLite has none).
  std::string text() const;
  bool operator==(const DatabaseError&) const = default;
};

// The error of the call on `db` that just failed, with SQLite's message.
DatabaseError last_database_error(sqlite3* db);

// The error of a call that gave only the (extended) result code `rc`.
DatabaseError code_error(int rc);

}  // namespace velk::document
