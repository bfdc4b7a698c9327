// Statement texts of the rendered tables.
#include "velk/document/render_sqlite/rendered_tables.h"

#include <fmt/format.h>

#include <cassert>

#include "velk/document/render.h"

namespace velk::document::rendered {

std::string quoted_table(std::string_view name) {
  std::string id = sql_identifier(name);
  // sql_identifier leaves only letters, digits and "_": nothing can close
  // the quotes.
  assert(id.find('"') == std::string::npos);
  return "\"" + id + "\"";
}

std::string create_doc_table_sql(std::string_view name) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  hash BLOB PRIMARY KEY,\n"
      "  uid BLOB,\n"
      "  luid BLOB,\n"
      "  parent BLOB,\n"
      "  createdAt INTEGER,\n"
      "  updatedAt INTEGER,\n"
      "  content TEXT NOT NULL\n"
      ");",
      quoted_table(name));
}

std::string create_temporal_table_sql(std::string_view name) {
  const std::string table = quoted_table(name);
  const std::string id = sql_identifier(name);
  const std::string index = "\"idx_" + id + "_active\"";
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {0} (\n"
      "  doc_hash BLOB NOT NULL,\n"
      "  key TEXT NOT NULL,\n"
      "  added_at INTEGER NOT NULL,\n"
      "  added_by BLOB,\n"
      "  removed_at INTEGER,\n"
      "  removed_by BLOB,\n"
      "  row TEXT NOT NULL\n"
      ");\n"
      "CREATE INDEX IF NOT EXISTS {1}\n"
      "  ON {0}(doc_hash, key, removed_at);\n"
      "CREATE INDEX IF NOT EXISTS {2}\n"
      "  ON {0}(doc_hash, added_at);\n"
      "CREATE INDEX IF NOT EXISTS {3}\n"
      "  ON {0}(doc_hash, removed_at);",
      table, index, "\"idx_" + id + "_added\"", "\"idx_" + id + "_removed\"");
}

std::string upsert_sql(std::string_view name) {
  return fmt::format(
      "INSERT OR REPLACE INTO {}\n"
      "  (hash, uid, luid, parent, createdAt, updatedAt, content)\n"
      "  VALUES (?, ?, ?, ?, ?, ?, ?)",
      quoted_table(name));
}

std::string delete_sql(std::string_view name) {
  return fmt::format("DELETE FROM {} WHERE hash = ?", quoted_table(name));
}

std::string temporal_insert_sql(std::string_view name) {
  return fmt::format(
      "INSERT INTO {}\n"
      "  (doc_hash, key, added_at, added_by, row)\n"
      "  VALUES (?, ?, ?, ?, ?)",
      quoted_table(name));
}

// The key's value arrives as JSON text and is read back by json_extract, so
// both sides have the SQL value json_extract gives (a number key compares
// as a number, not as text that never equals one), and their JSON types
// must agree too (true is not 1, the text "{}" is not an object). IS lets a
// null key match an item whose key is null, while json_type keeps it from
// matching an item without the key.
std::string temporal_archive_sql(std::string_view name) {
  return fmt::format(
      "UPDATE {}\n"
      "  SET removed_at = ?1, removed_by = ?2\n"
      "  WHERE doc_hash = ?3\n"
      "  AND removed_at IS NULL\n"
      "  AND json_extract(row, ?4) IS json_extract(?5, '$')\n"
      "  AND json_type(row, ?4) = json_type(?5, '$')",
      quoted_table(name));
}

namespace {

std::string tables_with(const char* first, const char* second) {
  return fmt::format(
      "SELECT m.name FROM sqlite_master AS m\n"
      "  WHERE m.type = 'table'\n"
      "  AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = '{}')\n"
      "  AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = '{}')",
      first, second);
}

// A name as SQLite keeps it may hold any character: quoted, with its quotes
// doubled.
std::string quoted_listed(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string list_doc_tables_sql() { return tables_with("hash", "content"); }

std::string list_temporal_tables_sql() { return tables_with("doc_hash", "row"); }

std::string erase_doc_row_sql(std::string_view listed_name) {
  return fmt::format("DELETE FROM {} WHERE hash = ?", quoted_listed(listed_name));
}

std::string erase_temporal_rows_sql(std::string_view listed_name) {
  return fmt::format("DELETE FROM {} WHERE doc_hash = ?", quoted_listed(listed_name));
}

std::string rewind_added_sql(std::string_view listed_name) {
  return fmt::format("DELETE FROM {} WHERE doc_hash = ?1 AND added_at >= ?2", quoted_listed(listed_name));
}

std::string rewind_removed_sql(std::string_view listed_name) {
  return fmt::format("UPDATE {} SET removed_at = NULL, removed_by = NULL WHERE doc_hash = ?1 AND removed_at >= ?2",
                     quoted_listed(listed_name));
}

std::string key_path(std::string_view key_field, bool bytes_key) {
  std::string path = "$.\"";
  path.append(key_field);
  path += '"';
  if (bytes_key) path += ".__buf";
  return path;
}

}  // namespace velk::document::rendered
