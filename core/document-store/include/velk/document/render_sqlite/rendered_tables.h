// The layout of rendered.db, shared by the renderer and the application's
// readers. A document table per type:
//   hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB,
//   createdAt INTEGER, updatedAt INTEGER, content TEXT NOT NULL
// and a temporal table per temporal field, without a primary key:
//   doc_hash BLOB NOT NULL, key TEXT NOT NULL, added_at INTEGER NOT NULL,
//   added_by BLOB, removed_at INTEGER, removed_by BLOB, row TEXT NOT NULL
// with the index idx_<table>_active on (doc_hash, key, removed_at), and
// idx_<table>_added on (doc_hash, added_at) and idx_<table>_removed on
// (doc_hash, removed_at) for taking a document's history back to a time. A
// temporal row is active while removed_at is NULL.
#pragma once

#include <string>
#include <string_view>

namespace velk::document::rendered {

// The table of a type or temporal field as written into SQL: the name
// through sql_identifier, then double-quoted, so that a name that is a
// keyword, starts with a digit or is empty still names a table and nothing
// in a document can reach the statement's text.
std::string quoted_table(std::string_view name);

// Statement texts for a table name (not yet passed through sql_identifier).
// The CREATE texts are batches; the others take positional parameters:
//   upsert          (hash, uid, luid, parent, createdAt, updatedAt, content)
//   delete          (hash)
//   temporal insert (doc_hash, key, added_at, added_by, row)
//   temporal archive (?1 removed_at, ?2 removed_by, ?3 doc_hash,
//                     ?4 JSON path, ?5 JSON text of the key's value)
std::string create_doc_table_sql(std::string_view name);
std::string create_temporal_table_sql(std::string_view name);
std::string upsert_sql(std::string_view name);
std::string delete_sql(std::string_view name);
std::string temporal_insert_sql(std::string_view name);
std::string temporal_archive_sql(std::string_view name);

// The tables of rendered.db with a document table's layout (a "hash" and a
// "content" column), and those with a temporal table's ("doc_hash" and
// "row"), by their names as SQLite keeps them. Views and other tables are
// left out.
std::string list_doc_tables_sql();
std::string list_temporal_tables_sql();
// Removing one document's rows from a table named as the lists give it:
//   erase doc row       (hash)
//   erase temporal rows (doc_hash)
std::string erase_doc_row_sql(std::string_view listed_name);
std::string erase_temporal_rows_sql(std::string_view listed_name);
// Taking one document's history back to a time, in a temporal table named
// as the list gives it: drop rows added since (doc_hash, time), current
// again the rows removed since (doc_hash, time).
std::string rewind_added_sql(std::string_view listed_name);
std::string rewind_removed_sql(std::string_view listed_name);

// The JSON path of an item's key entry in a temporal row; the field name is
// a quoted label so that dots or brackets in it are not read as path steps.
// Byte-string keys are compared through their "__buf" hex text.
std::string key_path(std::string_view key_field, bool bytes_key);

}  // namespace velk::document::rendered
