// Page-level encryption for SQLite: a VFS shim over the default VFS plus an
// auto-extension that every new connection runs.
//
// After install(), a connection opened through the default VFS stays plain
// until `PRAGMA key = "x'<64 hex digits>'"` runs on it (before any statement
// reads the file); from then on every page of its main file, rollback
// journal and WAL is encrypted. The connection also answers the pragmas
// cipher_version, cipher_provider, cipher_provider_version,
// cipher_fips_status and cipher_add_random, and has the SQL function
// sqlcipher_export(name), which copies main's schema and rows into the
// attached database `name`. A database attached with `KEY ''` stays plain.
// Temporary files (temp databases, statement journals, sorter spills) are
// kept in memory.
#pragma once

#include "velk/dbcrypt/cipher_provider.h"

namespace velk::dbcrypt {

// Fills the provider table with `setup` and registers the shim as the
// default VFS and the per-connection auto-extension. Idempotent and
// thread-safe: the first call decides, later calls return its result.
// Call it at start-up before opening any database. Returns SQLITE_OK, or the
// SQLite result code of a failed registration (no setup, a provider table
// that does not fit the page format, no default VFS).
int install(cipher_provider_setup_fn setup);

// The text "PRAGMA cipher_version" answers.
inline constexpr const char* kCipherVersion = "velk-dbcrypt 1 (SQLCipher 4 page format)";

// The name of the shim VFS (also the default VFS once installed).
inline constexpr const char* kVfsName = "velk-dbcrypt";

}  // namespace velk::dbcrypt
