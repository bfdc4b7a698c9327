// The rendered.db connection: ownership, lock and opening.
#include "velk/document/render_sqlite/rendered_connection.h"

#include <cassert>
#include <utility>

#include "velk/dbcrypt/dbcrypt.h"
#include "velk/document/database_error.h"
#include "velk/document/render_sqlite/sqlite_renderer.h"
#include "velk/keyslots/cipher_provider.h"

namespace velk::document {
namespace {

constexpr const char* kOpenPrefix = "open rendered db: ";
// A large render (a whole list rendered again) grows the write-ahead log by
// all it writes; without a limit the file keeps that size for good once
// checkpointed. Past the limit it is cut back when the log starts over.
constexpr const char* kJournalSettings =
    "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 8388608;";

struct CloseOnFailure {
  sqlite3* db;
  ~CloseOnFailure() { sqlite3_close_v2(db); }
};

}  // namespace

RenderedConnection::RenderedConnection(sqlite3* db) : db_(db) { assert(db != nullptr); }

RenderedConnection::~RenderedConnection() { sqlite3_close_v2(db_); }

Result<RenderedDatabase, std::string> open_rendered_db(const std::filesystem::path& path,
                                                       const DatabaseKey& key) {
  if (const int rc = keyslots::install_database_cipher(); rc != SQLITE_OK) {
    return err(kOpenPrefix + code_error(rc).text());
  }
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                     SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  CloseOnFailure pending{raw};
  if (rc != SQLITE_OK) {
    return err(kOpenPrefix + (raw ? last_database_error(raw) : code_error(rc)).text());
  }
  // The key check comes before anything else touches the file, so a file
  // the key does not open is never written.
  if (auto keyed = apply_cipher_key(raw, key); !keyed) return err(kOpenPrefix + keyed.error().text());
  if (sqlite3_exec(raw, kJournalSettings, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(kOpenPrefix + last_database_error(raw).text());
  }
  auto connection = std::make_shared<RenderedConnection>(raw);
  pending.db = nullptr;  // the connection owns it now
  auto renderer = std::make_shared<SqliteRenderer>(connection);
  return RenderedDatabase{std::move(connection), std::move(renderer)};
}

}  // namespace velk::document
