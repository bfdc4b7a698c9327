#include "velk/document/sqlite/connection.h"

#include <exception>

namespace velk::document::sqlite {

const char* const kDsSchema = R"sql(
CREATE TABLE IF NOT EXISTS _ds_documents (
    hash      BLOB PRIMARY KEY,
    doc       TEXT NOT NULL,
    luid      BLOB NOT NULL,
    prev_edit BLOB
);
CREATE INDEX IF NOT EXISTS idx_documents_type ON _ds_documents(json_extract(doc, '$._type'));
CREATE INDEX IF NOT EXISTS idx_documents_parent ON _ds_documents(json_extract(doc, '$.parent.__buf'));
CREATE TABLE IF NOT EXISTS _ds_log (
    hash        BLOB PRIMARY KEY,
    prev        BLOB,
    root        BLOB NOT NULL,
    doc_type    TEXT,
    time        INTEGER NOT NULL,
    received_at INTEGER NOT NULL,
    cbor        BLOB NOT NULL,
    signed      BLOB
);
CREATE INDEX IF NOT EXISTS idx_log_root_time ON _ds_log(root, time);
CREATE INDEX IF NOT EXISTS idx_log_root_received ON _ds_log(root, received_at);
CREATE INDEX IF NOT EXISTS idx_log_received ON _ds_log(received_at);
CREATE TABLE IF NOT EXISTS _ds_refused (
    seq        INTEGER PRIMARY KEY,
    hash       BLOB NOT NULL UNIQUE,
    signatures BLOB NOT NULL,
    waits_for  BLOB
);
CREATE INDEX IF NOT EXISTS idx_refused_waits ON _ds_refused(waits_for);
CREATE TABLE IF NOT EXISTS _ds_refetch (
    seq  INTEGER PRIMARY KEY AUTOINCREMENT,
    hash BLOB UNIQUE
);
CREATE TABLE IF NOT EXISTS _ds_contact_usage (
    uid       BLOB PRIMARY KEY,
    documents INTEGER NOT NULL,
    bytes     INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS _ds_trash (
    root       BLOB PRIMARY KEY,
    doc        TEXT NOT NULL,
    luid       BLOB NOT NULL,
    prev_edit  BLOB,
    doc_type   TEXT,
    deleted_by BLOB NOT NULL,
    deleted_at INTEGER NOT NULL,
    grp        BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trash_group ON _ds_trash(grp);
CREATE TABLE IF NOT EXISTS _ds_bans (
    root BLOB PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS _ds_render_stale (
    root BLOB PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS _ds_kept_states (
    root    BLOB NOT NULL,
    time    INTEGER NOT NULL,
    hash    BLOB NOT NULL,
    deleted INTEGER NOT NULL,
    state   BLOB NOT NULL,
    PRIMARY KEY (root, time, hash)
);
CREATE TABLE IF NOT EXISTS _ds_log_version (
    root    BLOB PRIMARY KEY,
    version INTEGER NOT NULL
);
-- A token per root's log, drawn anew at every change of its rows (see
-- log_version). No conflict clause in the triggers: the statement that fires
-- one imposes its own (an INSERT OR IGNORE would ignore the token's update).
CREATE TRIGGER IF NOT EXISTS log_version_on_insert AFTER INSERT ON _ds_log BEGIN
    UPDATE _ds_log_version SET version = random() WHERE root = NEW.root;
    INSERT INTO _ds_log_version (root, version) SELECT NEW.root, random()
        WHERE NOT EXISTS (SELECT 1 FROM _ds_log_version WHERE root = NEW.root);
END;
CREATE TRIGGER IF NOT EXISTS log_version_on_update AFTER UPDATE ON _ds_log BEGIN
    UPDATE _ds_log_version SET version = random() WHERE root IN (OLD.root, NEW.root);
END;
CREATE TRIGGER IF NOT EXISTS log_version_on_delete AFTER DELETE ON _ds_log BEGIN
    UPDATE _ds_log_version SET version = random() WHERE root = OLD.root;
END;
)sql";

namespace {

// A _ds_refused of the first form (hash only): its rows say nothing of the
// signatures refused, so they are dropped; what they refused is checked again
// when it comes.
bool refusals_of_old_form(sqlite3* db) {
  sqlite3_stmt* table = nullptr;
  bool exists = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '_ds_refused'", -1,
                         &table, nullptr) == SQLITE_OK) {
    exists = sqlite3_step(table) == SQLITE_ROW;
  }
  sqlite3_finalize(table);
  if (!exists) return false;
  sqlite3_stmt* column = nullptr;
  const bool current = sqlite3_prepare_v2(db, "SELECT seq, signatures, waits_for FROM _ds_refused", -1, &column,
                                          nullptr) == SQLITE_OK;
  sqlite3_finalize(column);
  return !current;
}

}  // namespace

Result<void, DatabaseError> run_ds_schema(sqlite3* db) {
  // One transaction: a new file costs one commit, not one per statement.
  const auto failed = [db] {
    DatabaseError error = last_database_error(db);
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return err(last_database_error(db));
  if (refusals_of_old_form(db) &&
      sqlite3_exec(db, "DROP TABLE _ds_refused", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(failed());
  }
  if (sqlite3_exec(db, kDsSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return err(failed());
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return err(failed());
  return {};
}

namespace {

Result<SharedConnection, DatabaseError> open_ds(const std::filesystem::path& path,
                                                const DatabaseKey* key) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle owns the connection from here, so every failure closes it.
  auto connection = std::make_shared<Connection>(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return err(code_error(rc));
    return err(last_database_error(raw));
  }
  if (key != nullptr) {
    auto keyed = apply_cipher_key(raw, *key);
    if (!keyed) return err(std::move(keyed).error());
  }
  auto schema = run_ds_schema(raw);
  if (!schema) return err(std::move(schema).error());
  return connection;
}

}  // namespace

Result<SharedConnection, DatabaseError> open_encrypted_ds(const std::filesystem::path& path,
                                                          const DatabaseKey& key) {
  return open_ds(path, &key);
}

Result<SharedConnection, DatabaseError> open_plain_ds(const std::filesystem::path& path) {
  return open_ds(path, nullptr);
}

Result<void, std::string> run_inline(std::function<void()> job) {
  try {
    job();
  } catch (const std::exception& e) {
    return err(std::string("task panicked: ") + e.what());
  } catch (...) {
    return err(std::string("task panicked"));
  }
  return {};
}

}  // namespace velk::document::sqlite
