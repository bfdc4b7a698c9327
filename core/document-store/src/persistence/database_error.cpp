#include "velk/document/database_error.h"

namespace velk::document {

std::string DatabaseError::text() const {
  if (message) return *message;
  return sqlite3_errstr(extended_code);
}

DatabaseError last_database_error(sqlite3* db) {
  const int extended = sqlite3_extended_errcode(db);
  return DatabaseError{extended & 0xff, extended, std::string(sqlite3_errmsg(db))};
}

}  // namespace velk::document
