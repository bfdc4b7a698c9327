// Queries over _ds_documents: by filter, paged newest first, and the count
// of a parent's children per type.
#include <fmt/format.h>

#include <limits>
#include <utility>

#include "job.h"
#include "rows.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

struct RawRow {
  Bytes hash;
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
};

using Found = std::vector<std::pair<Hash, StoredDocument>>;

PersistenceResult<Found> query_rows(const SharedConnection& connection,
                                    const BlockingRunner& runner, const Filter& filter,
                                    std::string_view suffix) {
  auto where = filter_where_clause(filter);
  if (!where) return err(backend(fmt::format("sqlite: {}", where.error())));
  std::string sql = where->sql.empty()
                        ? fmt::format("SELECT hash, doc, luid, prev_edit FROM _ds_documents{}", suffix)
                        : fmt::format("SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE {}{}",
                                      where->sql, suffix);
  auto raw = run_job<std::vector<RawRow>>(
      connection, runner,
      [sql = std::move(sql), params = std::move(where->params)](Connection& db)
          -> DbResult<std::vector<RawRow>> {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        std::vector<RawRow> rows;
        for (;;) {
          auto more = stmt->step();
          if (!more) return err(std::move(more).error());
          if (!*more) return rows;
          auto hash = stmt->blob(0);
          if (!hash) return err(std::move(hash).error());
          auto doc = stmt->text(1);
          if (!doc) return err(std::move(doc).error());
          auto luid = stmt->blob(2);
          if (!luid) return err(std::move(luid).error());
          auto prev = stmt->blob_or_null(3);
          if (!prev) return err(std::move(prev).error());
          rows.push_back(RawRow{std::move(hash).value(), std::move(doc).value(),
                                std::move(luid).value(), std::move(prev).value()});
        }
      });
  if (!raw) return err(std::move(raw).error());
  Found out;
  out.reserve(raw->size());
  for (RawRow& row : *raw) {
    auto hash = hash_from_blob(row.hash);
    if (!hash) return err(backend(std::move(hash).error()));
    auto doc = document_from_json(row.doc, "doc: ", "doc: ");
    if (!doc) return err(backend(std::move(doc).error()));
    auto prev = opt_hash_from_blob(row.prev_edit);
    if (!prev) return err(backend(std::move(prev).error()));
    out.emplace_back(*hash, StoredDocument{std::move(doc).value(), std::move(row.luid), *prev});
  }
  return out;
}

std::uint64_t clamp_i64(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return v > kMax ? kMax : v;
}

}  // namespace

PersistenceResult<Found> SqlitePersistence::find_documents(const Filter& filter) {
  return query_rows(connection_, runner_, filter, "");
}

PersistenceResult<Found> SqlitePersistence::find_documents_paged(const Filter& filter,
                                                                 std::uint64_t limit,
                                                                 std::uint64_t offset) {
  return query_rows(connection_, runner_, filter,
                    fmt::format(" ORDER BY rowid DESC LIMIT {} OFFSET {}", clamp_i64(limit),
                                clamp_i64(offset)));
}

PersistenceResult<std::vector<std::pair<std::string, std::int64_t>>>
SqlitePersistence::count_by_type(const Hash& parent) {
  using Counts = std::vector<std::pair<std::string, std::int64_t>>;
  FilterPredicate by_parent;
  by_parent.kind = FilterPredicate::Kind::Eq;
  by_parent.path = "parent";
  by_parent.value = cbor::Value::bytes(Bytes(parent.bytes().begin(), parent.bytes().end()));
  auto where = filter_where_clause({by_parent});
  if (!where) return err(backend(fmt::format("sqlite: {}", where.error())));
  std::string sql = fmt::format(
      "SELECT json_extract(doc, '$._type'), COUNT(*) FROM _ds_documents WHERE {} GROUP BY 1 "
      "ORDER BY 1",
      where->sql);
  return run_job<Counts>(
      connection_, runner_,
      [sql = std::move(sql), params = std::move(where->params)](Connection& db) -> DbResult<Counts> {
        auto stmt = Statement::prepare(db, sql);
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        Counts counts;
        for (;;) {
          auto more = stmt->step();
          if (!more) return err(std::move(more).error());
          if (!*more) return counts;
          auto type = stmt->text_or_null(0);
          if (!type) return err(std::move(type).error());
          auto count = stmt->integer(1);
          if (!count) return err(std::move(count).error());
          counts.emplace_back(type->value_or(std::string()), *count);
        }
      });
}

}  // namespace velk::document::sqlite
