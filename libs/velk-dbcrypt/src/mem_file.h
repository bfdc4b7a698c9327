// A file kept in memory, for SQLite's temporary files: temp databases,
// statement journals and sorter spills never reach the disk, where they
// would hold decrypted pages in clear.
#pragma once

#include <sqlite3.h>

namespace velk::dbcrypt {

// Builds an empty in-memory file in `file` (a block of szOsFile bytes).
int open_mem_file(sqlite3_file* file, int flags, int* out_flags);

// How many bytes open_mem_file needs.
int mem_file_size();

}  // namespace velk::dbcrypt
