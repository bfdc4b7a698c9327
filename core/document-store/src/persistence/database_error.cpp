/*
 * Builds DatabaseError values from SQLite codes and turns them into text. A stored message is used
 * as it is; otherwise the text comes from the extended code.
 */
#include "velk/document/database_error.h"

#include <string_view>

namespace velk::document {

namespace {

// What sqlite3_errstr answers for a code it has no text for.
constexpr std::string_view kEngineUnknown = "unknown error";

}  // namespace

std::string DatabaseError::text() const {
  if (message) return *message;
  const std::string_view known = sqlite3_errstr(extended_code);
  const std::string description = known == kEngineUnknown ? "Unknown errod code" : std::string(known);
  return "Error code " + std::to_string(extended_code) + ": " + description;
}

DatabaseError last_database_error(sqlite3* db) {
  const int extended = sqlite3_extended_errcode(db);
  // The low byte is the primary code: 2067 & 0xff is 19, SQLITE_CONSTRAINT. The message is copied
  // because later calls on db may overwrite it.
  return DatabaseError{extended & 0xff, extended, std::string(sqlite3_errmsg(db))};
}

DatabaseError code_error(int rc) { return DatabaseError{rc & 0xff, rc, std::nullopt}; }

}  // namespace velk::document
