// The SQL function sqlcipher_export(name): copies the schema and rows of
// the connection's main database into the attached database `name`.
#pragma once

#include <sqlite3.h>

namespace velk::dbcrypt {

int register_export_function(sqlite3* db);

}  // namespace velk::dbcrypt
