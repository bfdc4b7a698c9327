// Edit filters over a document, and their SQL form. The input is one CBOR
// array: [document, [predicate...]] with each predicate [kind, path, operand]
// (kind 0 Eq value, 1 IsNull, 2 HasKey key, 3 In [values]). Besides matching
// the filter against the document, a where clause the store accepts must
// compile in SQLite with exactly one bound parameter per value it carries:
// nothing from the filter may reach the SQL text as syntax.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "velk/cbor/codec.h"
#include "velk/document/editing/filter.h"
#include "velk/document/sqlite/filter_sql.h"

using velk_fuzz::check;
namespace cbor = velk::cbor;
namespace doc = velk::document;

namespace {

bool read_predicate(const cbor::Value& item, doc::EditFilter& out) {
  if (!item.is_array() || item.as_array().size() < 2) return false;
  const auto& parts = item.as_array();
  if (!parts[0].is_integer() || !parts[1].is_text()) return false;
  const std::string& path = parts[1].as_text();
  const cbor::Value operand = parts.size() > 2 ? parts[2] : cbor::Value::null();
  switch (static_cast<int>(parts[0].as_integer() & 3)) {
    case 0:
      out.push_back(doc::FilterPredicate::eq(path, operand));
      return true;
    case 1:
      out.push_back(doc::FilterPredicate::is_null(path));
      return true;
    case 2:
      if (!operand.is_text()) return false;
      out.push_back(doc::FilterPredicate::has_key(path, operand.as_text()));
      return true;
    default:
      if (!operand.is_array()) return false;
      out.push_back(doc::FilterPredicate::in(path, operand.as_array()));
      return true;
  }
}

sqlite3* documents_db() {
  static sqlite3* db = [] {
    sqlite3* handle = nullptr;
    sqlite3_open(":memory:", &handle);
    sqlite3_exec(handle,
                 "CREATE TABLE _ds_documents (hash BLOB, luid BLOB, prev_edit BLOB, doc TEXT);"
                 "INSERT INTO _ds_documents VALUES (x'00', x'01', NULL,"
                 " '{\"a\":{\"b\":[1,2]},\"title\":\"x\"}');",
                 nullptr, nullptr, nullptr);
    return handle;
  }();
  return db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = cbor::decode({data, size});
  if (!decoded || !decoded->is_array() || decoded->as_array().size() != 2) return 0;
  const cbor::Value& document = decoded->as_array()[0];
  const cbor::Value& predicates = decoded->as_array()[1];
  if (!predicates.is_array()) return 0;
  doc::EditFilter filter;
  for (const cbor::Value& item : predicates.as_array()) {
    if (!read_predicate(item, filter)) return 0;
  }

  (void)doc::match_filter(document, filter);
  for (const auto& p : filter) {
    (void)p.debug();
    (void)doc::lookup_field(document, p.path);
    for (auto segment : doc::split_path(p.path)) (void)doc::array_index(segment);
  }

  auto where = doc::sqlite::filter_where_clause(filter);
  if (!where) return 0;
  const std::string sql = "SELECT count(*) FROM _ds_documents" +
                          (where->sql.empty() ? std::string() : " WHERE " + where->sql);
  sqlite3_stmt* stmt = nullptr;
  const int prepared = sqlite3_prepare_v2(documents_db(), sql.c_str(), -1, &stmt, nullptr);
  check(prepared == SQLITE_OK, "an accepted filter compiles as SQL");
  check(static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) == where->params.size(),
        "every value of an accepted filter is a bound parameter");
  int index = 1;
  for (const auto& param : where->params) {
    if (const auto* i = std::get_if<std::int64_t>(&param)) {
      sqlite3_bind_int64(stmt, index, *i);
    } else if (const auto* t = std::get_if<std::string>(&param)) {
      sqlite3_bind_text(stmt, index, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else if (const auto* b = std::get_if<doc::Bytes>(&param)) {
      sqlite3_bind_blob(stmt, index, b->data(), static_cast<int>(b->size()), SQLITE_TRANSIENT);
    }
    ++index;
  }
  sqlite3_step(stmt);  // a path SQLite's JSON functions refuse fails the query, nothing more
  sqlite3_finalize(stmt);
  return 0;
}
