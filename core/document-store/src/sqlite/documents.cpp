// Rows of _ds_documents: put, get, delete; and the plaintext export, which
// shares the connection's lock.
#include <utility>

#include "held_signatures.h"
#include "job.h"
#include "tree_spans.h"
#include "rows.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

// The columns as the job reads them. Parsing the JSON and checking the hash wait until run_job has
// returned, so they don't take up the job.
struct RawDocument {
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
};

}  // namespace

// The index is held by shared_ptr because the log jobs capture a copy of held_, which keeps it
// alive for as long as a job does.
SqlitePersistence::SqlitePersistence(SharedConnection connection, BlockingRunner runner)
    : connection_(std::move(connection)),
      runner_(std::move(runner)),
      held_(std::make_shared<HeldSignatures>()),
      tree_spans_(std::make_shared<TreeSpans>()) {}

// Stores a document or overwrites the one under the same hash. An overwrite replaces every column
// but the key, so a document without prev_edit clears the one stored before. The JSON is made
// first: if that fails, no statement runs.
PersistenceResult<std::monostate> SqlitePersistence::put_document(Hash hash,
                                                                  StoredDocument document) {
  auto json = document_to_json(document.doc);
  if (!json) return err(backend(std::move(json).error()));
  std::vector<SqlParam> params{blob_param(hash), std::move(json).value(),
                               std::move(document.luid), opt_blob_param(document.prev_edit)};
  auto put = run_job<std::monostate>(
      connection_, runner_, [params = std::move(params)](Connection& db) {
        return execute(db,
                       "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, "
                       "?4) ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = "
                       "excluded.luid, prev_edit = excluded.prev_edit",
                       params);
      });
  // Called whatever the job returned, so a failed put reaches it too.
  wrote();
  return put;
}

// Three outcomes are kept apart: a document, an empty optional when the hash has no row, and an
// error when the read fails or the stored row can't be decoded.
PersistenceResult<std::optional<StoredDocument>> SqlitePersistence::get_document(const Hash& hash) {
  auto raw = run_job<std::optional<RawDocument>>(
      connection_, runner_,
      [params = std::vector<SqlParam>{blob_param(hash)}](Connection& db)
          -> DbResult<std::optional<RawDocument>> {
        auto stmt = Statement::prepare(db, "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1");
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        auto row = stmt->step();
        if (!row) return err(std::move(row).error());
        if (!*row) return std::optional<RawDocument>{};
        auto doc = stmt->text(0);
        if (!doc) return err(std::move(doc).error());
        auto luid = stmt->blob(1);
        if (!luid) return err(std::move(luid).error());
        auto prev = stmt->blob_or_null(2);
        if (!prev) return err(std::move(prev).error());
        return std::optional<RawDocument>(
            RawDocument{std::move(doc).value(), std::move(luid).value(), std::move(prev).value()});
      });
  if (!raw) return err(std::move(raw).error());
  if (!raw->has_value()) return std::optional<StoredDocument>{};
  // Refers into raw, which must outlive it; luid is moved out of it at the end.
  RawDocument& row = **raw;
  auto doc = document_from_json(row.doc, "doc json decode: ", "doc: ");
  if (!doc) return err(backend(std::move(doc).error()));
  auto prev = opt_hash_from_blob(row.prev_edit);
  if (!prev) return err(backend(std::move(prev).error()));
  return std::optional<StoredDocument>(
      StoredDocument{std::move(doc).value(), std::move(row.luid), *prev});
}

// A hash with no row makes the DELETE match nothing, which SQLite doesn't treat as an error, so
// deleting twice is fine.
PersistenceResult<std::monostate> SqlitePersistence::delete_document(const Hash& hash) {
  auto gone = run_job<std::monostate>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(hash)}](Connection& db) {
        return execute(db, "DELETE FROM _ds_documents WHERE hash = ?1", params);
      });
  wrote();
  return gone;
}

PersistenceResult<std::monostate> SqlitePersistence::export_plaintext(const std::string& path) {
  return run_job<std::monostate>(connection_, runner_, [path](Connection& db) -> DbResult<std::monostate> {
    // The qualifier is needed: the bare name would find this member function instead of the free
    // one. It runs as a job because it works on the shared connection's handle.
    auto done = document::export_plaintext(db.db(), path);
    if (!done) return err(std::move(done).error());
    return std::monostate{};
  });
}

}  // namespace velk::document::sqlite
