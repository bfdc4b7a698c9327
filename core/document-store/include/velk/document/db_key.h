// The key check every keyed database connection starts with, and the
// plaintext copy of the keyed document database.
//
// The connections must come from the encrypted engine: call
// velk::keyslots::install_database_cipher() once before opening them.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <filesystem>

#include "velk/base/result.h"
#include "velk/document/database_error.h"

namespace velk::document {

using DatabaseKey = std::array<std::uint8_t, 32>;

// The no-cipher error: SQLITE_MISUSE with extended code 21.
inline constexpr int kNoCipherExtendedCode = 21;
inline constexpr const char* kNoCipherMessage =
    "SQLCipher is not compiled into this binary (document-store `sqlcipher` feature)";
// The unreadable-key error: SQLITE_NOTADB with the failing read's extended code.
inline constexpr const char* kUnreadableKeyMessage =
    "database is not readable with this app's key — a plaintext file from before encryption, "
    "or another app's; there is no migration: delete the app's database files (ds.db, "
    "rendered.db, sync_progress.db + -wal/-shm) and re-sync";

// Keys a freshly opened connection on which no statement has run yet, then
// proves that the engine has the cipher and that the key opens the file.
// Nothing is written to a file the key does not open. Runs on the caller's
// thread; its callers run it as a blocking job.
Result<void, DatabaseError> apply_cipher_key(sqlite3* db, const DatabaseKey& key);

// Writes an unencrypted copy of the keyed database open on `db` to `path`.
// The path must not exist yet: the copy is created there readable by the
// owner only, and removed again when the copy fails. The caller holds the
// connection's lock for the whole call.
Result<void, DatabaseError> export_plaintext(sqlite3* db, const std::filesystem::path& path);

}  // namespace velk::document
