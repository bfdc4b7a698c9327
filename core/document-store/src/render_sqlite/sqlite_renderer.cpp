// SqliteRenderer: each render operation as one statement on rendered.db.
#include "velk/document/render_sqlite/sqlite_renderer.h"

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
  const cbor::Value* v = map.find(key);
  if (v == nullptr || !v->is_bytes()) return std::nullopt;
  return std::span<const std::uint8_t>(v->as_bytes());
}

// The first entry named `key` when it is an integer of the signed 64-bit range.
std::optional<std::int64_t> int64_entry(const cbor::Value& map, std::string_view key) {
  const cbor::Value* v = map.find(key);
  if (v == nullptr || !v->is_integer()) return std::nullopt;
  const cbor::Integer i = v->as_integer();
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
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(i));
}

Result<std::string, std::string> json_text(const cbor::Value& value, const char* prefix) {
  auto text = cbor_to_json_string(value);
  if (!text) return err(std::string(prefix) + text.error().display());
  return std::move(text).value();
}

}  // namespace

SqliteRenderer::SqliteRenderer(std::shared_ptr<RenderedConnection> conn) : conn_(std::move(conn)) {}

Result<std::monostate, std::string> SqliteRenderer::render(const std::vector<RenderOp>& ops) {
  // The store waits on this call from its blocking job; a fault inside must
  // come back as that job's failure, never end the process.
  try {
    Status status = apply_ops(ops);
    if (!status) return err(std::move(status).error());
    return std::monostate{};
  } catch (const std::exception& e) {
    return err(std::string("spawn_blocking: ") + e.what());
  } catch (...) {
    return err(std::string("spawn_blocking: unknown fault"));
  }
}

void SqliteRenderer::begin_batch() {
  auto guard = conn_->lock();
  // Should BEGIN fail, each statement commits on its own as without a batch.
  if (batch_depth_++ == 0) batch_open_ = sqlite3_exec(guard.db(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

Result<std::monostate, std::string> SqliteRenderer::end_batch() {
  auto guard = conn_->lock();
  if (batch_depth_ == 0 || --batch_depth_ > 0 || !batch_open_) return std::monostate{};
  batch_open_ = false;
  if (sqlite3_exec(guard.db(), "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return std::monostate{};
  const std::string text = last_database_error(guard.db()).text();
  (void)sqlite3_exec(guard.db(), "ROLLBACK", nullptr, nullptr, nullptr);
  {
    // Tables made inside the batch are gone with it.
    std::lock_guard lock(created_mutex_);
    created_.clear();
  }
  return err("commit: " + text);
}

SqliteRenderer::Status SqliteRenderer::apply_ops(const std::vector<RenderOp>& ops) {
  for (const RenderOp& op : ops) {
    Status status = std::visit([this](const auto& o) { return apply(o); }, op);
    if (!status) return status;
  }
  return {};
}

SqliteRenderer::Status SqliteRenderer::apply(const Upsert& op) {
  Status created = create_doc_table(op.doc_type);
  if (!created) return created;
  const cbor::Value& doc = op.doc.value();
  auto content = json_text(doc, "encode json: ");
  if (!content) return err(std::move(content).error());

  auto guard = conn_->lock();
  Statement stmt(guard.db(), rendered::upsert_sql(op.doc_type));
  stmt.bind_blob(1, op.hash.span());
  stmt.bind_blob(2, bytes_entry(doc, "uid"));
  stmt.bind_blob(3, bytes_entry(doc, "luid"));
  stmt.bind_blob(4, bytes_entry(doc, "parent"));
  stmt.bind_int(5, int64_entry(doc, "createdAt"));
  stmt.bind_int(6, int64_entry(doc, "updatedAt"));
  stmt.bind_text(7, content.value());
  if (!stmt.run()) return err("upsert: " + last_database_error(guard.db()).text());
  return {};
}

SqliteRenderer::Status SqliteRenderer::apply(const Delete& op) {
  // A type never rendered still gets its (empty) table.
  Status created = create_doc_table(op.doc_type);
  if (!created) return created;
  auto guard = conn_->lock();
  Statement stmt(guard.db(), rendered::delete_sql(op.doc_type));
  stmt.bind_blob(1, op.hash.span());
  if (!stmt.run()) return err("delete: " + last_database_error(guard.db()).text());
  return {};
}

SqliteRenderer::Status SqliteRenderer::apply(const TemporalInsert& op) {
  Status created = create_temporal_table(op.table);
  if (!created) return created;
  const cbor::Value& item = op.row;
  auto row = json_text(item, "encode temporal row: ");
  if (!row) return err(std::move(row).error());
  const BlobOrNull doc_hash = bytes_entry(item, "docHash");
  if (!doc_hash) return err(std::string("temporal row missing docHash"));
  const cbor::Value* key_entry = item.find("key");
  auto key = json_text(key_entry ? *key_entry : cbor::Value::null(), "encode temporal key: ");
  if (!key) return err(std::move(key).error());

  auto guard = conn_->lock();
  Statement stmt(guard.db(), rendered::temporal_insert_sql(op.table));
  stmt.bind_blob(1, *doc_hash);
  stmt.bind_text(2, key.value());
  stmt.bind_int(3, added_at(item));
  stmt.bind_blob(4, bytes_entry(item, "addedBy"));
  stmt.bind_text(5, row.value());
  if (!stmt.run()) return err("temporal insert: " + last_database_error(guard.db()).text());
  return {};
}

SqliteRenderer::Status SqliteRenderer::apply(const TemporalArchive& op) {
  Status created = create_temporal_table(op.table);
  if (!created) return created;
  // A byte-string key sits in the row as {"__buf": hex}; compare that text.
  const bool bytes_key = op.key.is_bytes();
  const cbor::Value compared = bytes_key ? cbor::Value::text(hex_encode(op.key.as_bytes())) : op.key;
  auto value = json_text(compared, "encode key: ");
  if (!value) return err(std::move(value).error());

  auto guard = conn_->lock();
  Statement stmt(guard.db(), rendered::temporal_archive_sql(op.table));
  stmt.bind_int(1, op.removed_at);
  stmt.bind_blob(2, op.removed_by ? BlobOrNull(*op.removed_by) : std::nullopt);
  stmt.bind_blob(3, op.root.span());
  stmt.bind_text(4, rendered::key_path(op.key_field, bytes_key));
  stmt.bind_text(5, value.value());
  if (!stmt.run()) return err("temporal archive: " + last_database_error(guard.db()).text());
  return {};
}

SqliteRenderer::Status SqliteRenderer::create_doc_table(const std::string& name) {
  return create_table(name, rendered::create_doc_table_sql(name), "create doc table: ");
}

SqliteRenderer::Status SqliteRenderer::create_temporal_table(const std::string& name) {
  return create_table(name, rendered::create_temporal_table_sql(name), "create temporal table: ");
}

// The set lock is never held while the batch runs; two callers meeting a new
// table at once may both run it, which "IF NOT EXISTS" makes harmless.
SqliteRenderer::Status SqliteRenderer::create_table(const std::string& name,
                                                    const std::string& batch,
                                                    const char* prefix) {
  const std::string table = sql_identifier(name);
  {
    std::lock_guard lock(created_mutex_);
    if (created_.count(table) != 0) return {};
  }
  {
    auto guard = conn_->lock();
    if (sqlite3_exec(guard.db(), batch.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      return err(prefix + last_database_error(guard.db()).text());
    }
  }
  std::lock_guard lock(created_mutex_);
  created_.insert(table);
  return {};
}

}  // namespace velk::document
