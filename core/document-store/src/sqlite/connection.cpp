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
    hash       BLOB NOT NULL,
    signatures BLOB NOT NULL,
    peer       BLOB NOT NULL,
    waits_for  BLOB,
    wait       INTEGER NOT NULL,
    recheck    INTEGER NOT NULL,
    UNIQUE (hash, signatures, peer)
);
CREATE INDEX IF NOT EXISTS idx_refused_waits ON _ds_refused(waits_for);
CREATE INDEX IF NOT EXISTS idx_refused_share ON _ds_refused(peer, wait, seq);
CREATE TABLE IF NOT EXISTS _ds_refusal_counts (
    peer BLOB NOT NULL,
    wait INTEGER NOT NULL,
    rows INTEGER NOT NULL,
    PRIMARY KEY (peer, wait)
);
CREATE TABLE IF NOT EXISTS _ds_refetch (
    seq  INTEGER PRIMARY KEY AUTOINCREMENT,
    hash BLOB,
    peer BLOB NOT NULL,
    UNIQUE (hash, peer)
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
CREATE INDEX IF NOT EXISTS idx_trash_parent ON _ds_trash(json_extract(doc, '$.parent.__buf'));
CREATE TABLE IF NOT EXISTS _ds_bans (
    root BLOB PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS _ds_render_stale (
    root       BLOB PRIMARY KEY,
    payer      BLOB,
    freed      INTEGER NOT NULL DEFAULT 0,
    prepaid_by BLOB,
    prepaid    INTEGER NOT NULL DEFAULT 0,
    held_by    BLOB,
    held       INTEGER NOT NULL DEFAULT 0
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

bool has_table(sqlite3* db, const char* name) {
  sqlite3_stmt* table = nullptr;
  bool exists = false;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &table, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(table, 1, name, -1, SQLITE_STATIC);
    exists = sqlite3_step(table) == SQLITE_ROW;
  }
  sqlite3_finalize(table);
  return exists;
}

// Whether `select` (a query naming the columns of a form) prepares.
bool has_columns(sqlite3* db, const char* select) {
  sqlite3_stmt* columns = nullptr;
  const bool ok = sqlite3_prepare_v2(db, select, -1, &columns, nullptr) == SQLITE_OK;
  sqlite3_finalize(columns);
  return ok;
}

// The forms the refusal tables had before. The first _ds_refused (hash
// only) says nothing of the signatures refused: it is dropped, and what it
// refused is checked again when it comes. The second (one row per entry, no
// peer) is kept: its rows become refusals of no peer (lifted, they start
// every peer's cursors over), so none of its waits is lost; so do the rows
// of a _ds_refetch without peers.
enum class RefusalsForm { None, First, Second, Current };

RefusalsForm refusals_form(sqlite3* db) {
  if (!has_table(db, "_ds_refused")) return RefusalsForm::None;
  if (has_columns(db, "SELECT peer, wait, recheck FROM _ds_refused")) return RefusalsForm::Current;
  if (has_columns(db, "SELECT seq, signatures, waits_for FROM _ds_refused")) return RefusalsForm::Second;
  return RefusalsForm::First;
}

bool refetch_without_peers(sqlite3* db) {
  return has_table(db, "_ds_refetch") && !has_columns(db, "SELECT peer FROM _ds_refetch");
}

// Set aside before the schema makes the current tables, copied in after.
constexpr const char* kSetAsideRefusals =
    "DROP INDEX IF EXISTS idx_refused_waits;"
    "ALTER TABLE _ds_refused RENAME TO _ds_refused_second;";
constexpr const char* kSetAsideRefetch = "ALTER TABLE _ds_refetch RENAME TO _ds_refetch_second;";
// An entry of the second form recorded under no digest (all zero) was
// checked at every offer: an unknown signer's, waiting for its identity, or
// one over its writer's bound.
constexpr const char* kCopyRefusals =
    "INSERT INTO _ds_refused (seq, hash, signatures, peer, waits_for, wait, recheck) "
    "  SELECT seq, hash, signatures, x'', waits_for,"
    "    CASE WHEN waits_for IS NULL THEN 0 WHEN signatures = zeroblob(32) THEN 2 ELSE 1 END,"
    "    signatures = zeroblob(32) FROM _ds_refused_second;"
    "INSERT INTO _ds_refusal_counts (peer, wait, rows) SELECT peer, wait, COUNT(*) FROM _ds_refused GROUP BY peer, wait;"
    "DROP TABLE _ds_refused_second;";
constexpr const char* kCopyRefetch =
    "INSERT INTO _ds_refetch (seq, hash, peer) SELECT seq, hash, x'' FROM _ds_refetch_second;"
    "DROP TABLE _ds_refetch_second;";

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The marks of roots whose render lags had no payer before: their renders
// are charged to no one.
bool marks_without_payer(sqlite3* db) {
  return has_table(db, "_ds_render_stale") && !has_columns(db, "SELECT payer FROM _ds_render_stale");
}

// The marks kept no credit before: they owe nothing.
bool marks_without_credit(sqlite3* db) {
  return has_table(db, "_ds_render_stale") && !has_columns(db, "SELECT freed FROM _ds_render_stale");
}

constexpr const char* kAddCredit =
    "ALTER TABLE _ds_render_stale ADD COLUMN freed INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE _ds_render_stale ADD COLUMN prepaid_by BLOB;"
    "ALTER TABLE _ds_render_stale ADD COLUMN prepaid INTEGER NOT NULL DEFAULT 0;";

// The marks held no room before: their renders hold none.
bool marks_without_held_room(sqlite3* db) {
  return has_table(db, "_ds_render_stale") && !has_columns(db, "SELECT held FROM _ds_render_stale");
}

constexpr const char* kAddHeldRoom =
    "ALTER TABLE _ds_render_stale ADD COLUMN held_by BLOB;"
    "ALTER TABLE _ds_render_stale ADD COLUMN held INTEGER NOT NULL DEFAULT 0;";

}  // namespace

Result<void, DatabaseError> run_ds_schema(sqlite3* db) {
  // One transaction: a new file costs one commit, not one per statement.
  const auto failed = [db] {
    DatabaseError error = last_database_error(db);
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return error;
  };
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return err(last_database_error(db));
  const RefusalsForm form = refusals_form(db);
  const bool old_refetch = refetch_without_peers(db);
  if (form == RefusalsForm::First && !run(db, "DROP TABLE _ds_refused")) return err(failed());
  if (form == RefusalsForm::Second && !run(db, kSetAsideRefusals)) return err(failed());
  if (old_refetch && !run(db, kSetAsideRefetch)) return err(failed());
  if (marks_without_payer(db) && !run(db, "ALTER TABLE _ds_render_stale ADD COLUMN payer BLOB")) return err(failed());
  if (marks_without_credit(db) && !run(db, kAddCredit)) return err(failed());
  if (marks_without_held_room(db) && !run(db, kAddHeldRoom)) return err(failed());
  if (!run(db, kDsSchema)) return err(failed());
  if (form == RefusalsForm::Second && !run(db, kCopyRefusals)) return err(failed());
  if (old_refetch && !run(db, kCopyRefetch)) return err(failed());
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
