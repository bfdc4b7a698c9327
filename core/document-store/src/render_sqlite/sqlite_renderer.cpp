// SqliteRenderer: each render operation as one statement on rendered.db.
#include "velk/document/render_sqlite/sqlite_renderer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "statement.h"
#include "velk/document/database_error.h"
#include "velk/document/hex.h"
#include "velk/document/json_form.h"
#include "velk/document/render_sqlite/rendered_tables.h"

namespace velk::document {
namespace {

using BlobOrNull = std::optional<std::span<const std::uint8_t>>;

// The first entry named `key` when it is a byte string.
BlobOrNull bytes_entry(const cbor::Value& map, std::string_view key) {
  // A missing entry and one of another type give the same answer. The span owns nothing, so the
  // map must outlive it.
  const cbor::Value* v = map.find(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return std::span<const std::uint8_t>(v->as_bytes());
}

// The first entry named `key` when it is an integer of the signed 64-bit range.
std::optional<std::int64_t> int64_entry(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const cbor::Integer i = v->as_integer();
  // Checked before the cast: 2^63 gives no value instead of turning negative.
  if (i < std::numeric_limits<std::int64_t>::min() || i > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(i);
}

// An "addedAt" of 0 .. 2^64-1 keeps its bits in the signed column; anything
// else is 0.
std::int64_t added_at(const cbor::Value& item) {
  const cbor::Value* v = item.find("addedAt");
  if (v == nullptr || !v->is_integer()) return 0;
  const cbor::Integer i = v->as_integer();
  if (i < 0 || i > std::numeric_limits<std::uint64_t>::max()) return 0;
  // Values from 2^63 up turn negative: 2^64-1 is stored as -1, and SQL comparisons see that signed
  // number.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(i));
}

bool run(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

Result<std::string, std::string> json_text(const cbor::Value& value, const char* prefix) {
  auto text = cbor_to_json_string(value);
  if (!text) return err(std::string(prefix) + text.error().display());
  return std::move(text).value();
}

}  // namespace

SqliteRenderer::SqliteRenderer(std::shared_ptr<RenderedConnection> conn) : conn_(std::move(conn)) {}

// A batch of one list. write returns one status for each list, so front() exists; an empty list
// succeeds without taking the lock.
RenderHandler::Status SqliteRenderer::render(const std::vector<RenderOp>& ops) {
  if (ops.empty()) return std::monostate{};
  return write({&ops}).front();
}

std::vector<RenderHandler::Status> SqliteRenderer::render_batch(
    const std::vector<std::vector<RenderOp>>& lists) {
  // Pointers spare a copy of the lists, which have to live until write returns. The statuses come
  // back in the order of the lists.
  Lists pointers;
  pointers.reserve(lists.size());
  for (const auto& ops : lists) pointers.push_back(&ops);
  return write(pointers);
}

// Free pages stay in the file after deletes, so they are subtracted: 100 pages with 20 free at
// 4096 bytes give 327680. If the query fails the answer is 0.
std::uint64_t SqliteRenderer::bytes_in_use() {
  auto guard = conn_->lock();
  sqlite3_stmt* stmt = nullptr;
  std::int64_t in_use = 0;
  if (sqlite3_prepare_v2(guard.db(),
                         "SELECT ((SELECT page_count FROM pragma_page_count()) - "
                         "(SELECT freelist_count FROM pragma_freelist_count())) * "
                         "(SELECT page_size FROM pragma_page_size())",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    in_use = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, in_use));
}

// Applies all lists in one transaction, with a savepoint for each non-empty one. A list that fails
// by itself is undone alone and the others go on; a failed BEGIN or COMMIT, or an exception, fails
// the whole batch.
std::vector<RenderHandler::Status> SqliteRenderer::write(const Lists& lists) {
  std::vector<Status> out(lists.size(), Status(std::monostate{}));
  // Every list that has not failed on its own fails with `text`.
  const auto fail_the_rest = [&out](const std::string& text) {
    for (auto& status : out) {
      if (status) status = err(text);
    }
  };
  // The connection is opened with SQLITE_OPEN_NOMUTEX, so this lock has to cover everything from
  // BEGIN to COMMIT or ROLLBACK.
  auto guard = conn_->lock();
  sqlite3* db = guard.db();
  if (!run(db, "BEGIN")) {
    fail_the_rest("begin: " + last_database_error(db).text());
    return out;
  }
  // made_ lists the tables created in the open transaction, while created_ holds those already
  // committed.
  made_.clear();
  // The store waits on this call from its blocking job; a fault inside must
  // come back as that job's failure, never end the process.
  std::string fault;
  try {
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (lists[i]->empty()) continue;
      // By the time the error arrives here write_list has rolled back its savepoint, so the loop
      // can go on with the next list.
      if (Applied applied = write_list(db, *lists[i]); !applied) out[i] = err(std::move(applied).error());
    }
  } catch (const std::exception& e) {
    fault = std::string("spawn_blocking: ") + e.what();
  } catch (...) {
    fault = "spawn_blocking: unknown fault";
  }
  if (fault.empty() && !run(db, "COMMIT")) fault = "commit: " + last_database_error(db).text();
  // An exception skips the undo in write_list and leaves its savepoint open; ROLLBACK ends the
  // transaction together with any savepoint inside it.
  if (!fault.empty()) {
    (void)run(db, "ROLLBACK");
    made_.clear();
    // Lists that succeeded are now rolled back too, so their status must change to the fault;
    // empty lists get it as well.
    fail_the_rest(fault);
    return out;
  }
  // Done after COMMIT because a rollback also takes back CREATE TABLE. A name remembered too early
  // would make later writes skip the creation and fail on a missing table.
  created_.insert(made_.begin(), made_.end());
  made_.clear();
  return out;
}

// Under a savepoint of its own, so that a failing list takes back what it
// wrote while the lists before it stay.
SqliteRenderer::Applied SqliteRenderer::write_list(sqlite3* db, const std::vector<RenderOp>& ops) {
  if (!run(db, "SAVEPOINT velk_render")) return err("savepoint: " + last_database_error(db).text());
  const std::size_t made_before = made_.size();
  // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE must follow to close
  // it. The tables this list created are gone as well: cutting made_ back to its earlier size lets
  // a later list create them again.
  const auto undo = [&](std::string text) -> Applied {
    (void)run(db, "ROLLBACK TO velk_render");
    (void)run(db, "RELEASE velk_render");
    made_.resize(made_before);
    return err(std::move(text));
  };
  for (const RenderOp& op : ops) {
    // The alternative held by op picks the apply overload. The first failure stops the list, since
    // its earlier operations are undone anyway.
    Applied applied = std::visit([this, db](const auto& o) { return apply(db, o); }, op);
    if (!applied) return undo(std::move(applied).error());
  }
  if (!run(db, "RELEASE velk_render")) return undo("release: " + last_database_error(db).text());
  return {};
}

SqliteRenderer::Applied SqliteRenderer::apply(sqlite3* db, const Upsert& op) {
  Applied created = create_doc_table(db, op.doc_type);
  if (!created) return created;
  const cbor::Value& doc = op.doc.value();
  auto content = json_text(doc, "encode json: ");
  if (!content) return err(std::move(content).error());

  // The row is replaced whole by hash, so a column without a usable entry in the new document does
  // not keep its earlier value.
  Statement stmt(db, rendered::upsert_sql(op.doc_type));
  stmt.bind_blob(1, op.hash.span());
  stmt.bind_blob(2, bytes_entry(doc, "uid"));
  stmt.bind_blob(3, bytes_entry(doc, "luid"));
  stmt.bind_blob(4, bytes_entry(doc, "parent"));
  stmt.bind_int(5, int64_entry(doc, "createdAt"));
  stmt.bind_int(6, int64_entry(doc, "updatedAt"));
  stmt.bind_text(7, content.value());
  if (!stmt.run()) return err("upsert: " + last_database_error(db).text());
  return {};
}

SqliteRenderer::Applied SqliteRenderer::apply(sqlite3* db, const Delete& op) {
  // A type never rendered still gets its (empty) table.
  Applied created = create_doc_table(db, op.doc_type);
  if (!created) return created;
  Statement stmt(db, rendered::delete_sql(op.doc_type));
  stmt.bind_blob(1, op.hash.span());
  if (!stmt.run()) return err("delete: " + last_database_error(db).text());
  return {};
}

SqliteRenderer::Applied SqliteRenderer::apply(sqlite3* db, const TemporalInsert& op) {
  Applied created = create_temporal_table(db, op.table);
  if (!created) return created;
  const cbor::Value& item = op.row;
  auto row = json_text(item, "encode temporal row: ");
  if (!row) return err(std::move(row).error());
  // The doc_hash column is NOT NULL; checking here gives a clearer error than the failed insert
  // would.
  const BlobOrNull doc_hash = bytes_entry(item, "docHash");
  if (!doc_hash) return err(std::string("temporal row missing docHash"));
  const cbor::Value* key_entry = item.find("key");
  // The key column is NOT NULL and holds JSON text, so a missing key is stored as the text null.
  // Archiving matches on the row's JSON, not on this column.
  auto key = json_text(key_entry ? *key_entry : cbor::Value::null(), "encode temporal key: ");
  if (!key) return err(std::move(key).error());

  Statement stmt(db, rendered::temporal_insert_sql(op.table));
  stmt.bind_blob(1, *doc_hash);
  stmt.bind_text(2, key.value());
  stmt.bind_int(3, added_at(item));
  stmt.bind_blob(4, bytes_entry(item, "addedBy"));
  stmt.bind_text(5, row.value());
  if (!stmt.run()) return err("temporal insert: " + last_database_error(db).text());
  return {};
}

// Marks each open row of this document and key as removed. When none matches, the UPDATE changes
// nothing and that counts as success; creating the table first gives the same outcome for a table
// not seen before.
SqliteRenderer::Applied SqliteRenderer::apply(sqlite3* db, const TemporalArchive& op) {
  Applied created = create_temporal_table(db, op.table);
  if (!created) return created;
  // A byte-string key sits in the row as {"__buf": hex}; compare that text.
  const bool bytes_key = op.key.is_bytes();
  // Key bytes 01 20 are compared as the text "0120", and key_path gets the same flag so that the
  // path ends in .__buf.
  const cbor::Value compared = bytes_key ? cbor::Value::text(hex_encode(op.key.as_bytes())) : op.key;
  auto value = json_text(compared, "encode key: ");
  if (!value) return err(std::move(value).error());

  Statement stmt(db, rendered::temporal_archive_sql(op.table));
  stmt.bind_int(1, op.removed_at);
  stmt.bind_blob(2, op.removed_by ? BlobOrNull(*op.removed_by) : std::nullopt);
  stmt.bind_blob(3, op.root.span());
  stmt.bind_text(4, rendered::key_path(op.key_field, bytes_key));
  stmt.bind_text(5, value.value());
  if (!stmt.run()) return err("temporal archive: " + last_database_error(db).text());
  return {};
}

// Every table of either layout, whoever made it and under whatever type:
// a document whose type changed, or that left a type no longer
// registered, still has its rows found.
SqliteRenderer::Applied SqliteRenderer::apply(sqlite3* db, const EraseRendered& op) {
  // Tables are found by their columns, and the names come from SQLite itself. That is why
  // erase_sql quotes them as listed instead of passing them through sql_identifier again.
  const auto erase = [&](const std::string& list_sql, std::string (*erase_sql)(std::string_view)) -> Applied {
    Statement list(db, list_sql);
    auto tables = list.first_column();
    if (!tables) return err("erase: " + last_database_error(db).text());
    for (const std::string& table : *tables) {
      Statement stmt(db, erase_sql(table));
      stmt.bind_blob(1, op.root.span());
      if (!stmt.run()) return err("erase: " + last_database_error(db).text());
    }
    return {};
  };
  Applied rows = erase(rendered::list_doc_tables_sql(), rendered::erase_doc_row_sql);
  // With keep_history the temporal rows stay. An error also returns here, and write_list then
  // undoes the deletes already made.
  if (!rows || op.keep_history) return rows;
  return erase(rendered::list_temporal_tables_sql(), rendered::erase_temporal_rows_sql);
}

// Puts the history back to just before op.from. With from = 50, a row added at 60 is deleted, one
// added at 10 and removed at 55 is open again, and one removed at 40 stays removed.
SqliteRenderer::Applied SqliteRenderer::apply(sqlite3* db, const RewindHistory& op) {
  Statement list(db, rendered::list_temporal_tables_sql());
  auto tables = list.first_column();
  if (!tables) return err("rewind: " + last_database_error(db).text());
  for (const std::string& table : *tables) {
    // Deleting first spares the UPDATE from reopening rows that would go anyway; the result is the
    // same in either order.
    for (auto* sql : {rendered::rewind_added_sql, rendered::rewind_removed_sql}) {
      Statement stmt(db, sql(table));
      stmt.bind_blob(1, op.root.span());
      stmt.bind_int(2, op.from);
      if (!stmt.run()) return err("rewind: " + last_database_error(db).text());
    }
  }
  return {};
}

SqliteRenderer::Applied SqliteRenderer::create_doc_table(sqlite3* db, const std::string& name) {
  return create_table(db, name, rendered::create_doc_table_sql(name), "create doc table: ");
}

SqliteRenderer::Applied SqliteRenderer::create_temporal_table(sqlite3* db, const std::string& name) {
  return create_table(db, name, rendered::create_temporal_table_sql(name), "create temporal table: ");
}

// A table this run made or found is not created again; two renderers over
// one file would both run the batch, which "IF NOT EXISTS" makes harmless.
SqliteRenderer::Applied SqliteRenderer::create_table(sqlite3* db, const std::string& name,
                                                     const std::string& batch, const char* prefix) {
  // Remembered under the identifier used in the SQL, so two names that reduce to the same
  // identifier count as one table.
  const std::string table = sql_identifier(name);
  if (created_.count(table) != 0 || std::find(made_.begin(), made_.end(), table) != made_.end()) return {};
  // sqlite3_exec runs each statement of the batch, which for a temporal table is the table and its
  // three indexes; a prepared statement would hold just the first.
  if (sqlite3_exec(db, batch.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return err(prefix + last_database_error(db).text());
  }
  made_.push_back(table);
  return {};
}

}  // namespace velk::document
