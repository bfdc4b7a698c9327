// Rows of _ds_render_stale: the roots whose rendered rows lag ds.db, the
// peer each one's render is charged to, what it is owed and the room it
// holds.
#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

PersistenceResult<std::monostate> SqlitePersistence::mark_render_stale(const Hash& root) {
  return run_on_root(connection_, runner_, "INSERT OR IGNORE INTO _ds_render_stale (root) VALUES (?1)", root);
}

PersistenceResult<std::monostate> SqlitePersistence::clear_render_stale(const Hash& root) {
  return run_on_root(connection_, runner_, "DELETE FROM _ds_render_stale WHERE root = ?1", root);
}

PersistenceResult<std::vector<Hash>> SqlitePersistence::render_stale_roots() {
  return read_roots(connection_, runner_, "SELECT root FROM _ds_render_stale");
}

PersistenceResult<std::monostate> SqlitePersistence::mark_render_charged(const Hash& root, const Bytes& peer) {
  std::vector<SqlParam> params{blob_param(root), peer.empty() ? SqlParam{} : SqlParam{peer}};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db,
                   "INSERT INTO _ds_render_stale (root, payer) VALUES (?1, ?2) "
                   "ON CONFLICT(root) DO UPDATE SET payer = ?2",
                   params);
  });
}

PersistenceResult<std::vector<std::pair<Hash, Bytes>>> SqlitePersistence::render_payers() {
  using Row = std::pair<Bytes, Bytes>;
  auto rows = run_job<std::vector<Row>>(connection_, runner_, [](Connection& db) {
    return read_rows<Row>(db, "SELECT root, payer FROM _ds_render_stale WHERE payer IS NOT NULL", {},
                          [](Statement& row) -> DbResult<Row> {
                            auto root = row.blob(0);
                            if (!root) return err(std::move(root).error());
                            auto payer = row.blob(1);
                            if (!payer) return err(std::move(payer).error());
                            return Row{std::move(root).value(), std::move(payer).value()};
                          });
  });
  if (!rows) return err(std::move(rows).error());
  std::vector<std::pair<Hash, Bytes>> out;
  for (auto& [root, payer] : *rows) {
    auto hash = hash_from_blob(root);
    if (!hash) return err(backend(std::move(hash).error()));
    out.emplace_back(*hash, std::move(payer));
  }
  return out;
}

PersistenceResult<std::monostate> SqlitePersistence::set_render_credit(const Hash& root, const RenderCredit& credit) {
  std::vector<SqlParam> params{blob_param(root), static_cast<std::int64_t>(credit.freed),
                               credit.prepaid_by.empty() ? SqlParam{} : SqlParam{credit.prepaid_by},
                               static_cast<std::int64_t>(credit.prepaid)};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db, "UPDATE _ds_render_stale SET freed = ?2, prepaid_by = ?3, prepaid = ?4 WHERE root = ?1",
                   params);
  });
}

PersistenceResult<std::vector<std::pair<Hash, RenderCredit>>> SqlitePersistence::render_credits() {
  using Row = std::pair<Bytes, RenderCredit>;
  auto rows = run_job<std::vector<Row>>(connection_, runner_, [](Connection& db) {
    return read_rows<Row>(
        db, "SELECT root, freed, coalesce(prepaid_by, x''), prepaid FROM _ds_render_stale WHERE freed > 0 OR prepaid > 0",
        {}, [](Statement& row) -> DbResult<Row> {
          auto root = row.blob(0);
          if (!root) return err(std::move(root).error());
          auto freed = row.integer(1);
          if (!freed) return err(std::move(freed).error());
          auto by = row.blob(2);
          if (!by) return err(std::move(by).error());
          auto prepaid = row.integer(3);
          if (!prepaid) return err(std::move(prepaid).error());
          return Row{std::move(root).value(),
                     RenderCredit{static_cast<std::uint64_t>(*freed), std::move(by).value(),
                                  static_cast<std::uint64_t>(*prepaid)}};
        });
  });
  if (!rows) return err(std::move(rows).error());
  std::vector<std::pair<Hash, RenderCredit>> out;
  for (auto& [root, credit] : *rows) {
    auto hash = hash_from_blob(root);
    if (!hash) return err(backend(std::move(hash).error()));
    out.emplace_back(*hash, std::move(credit));
  }
  return out;
}

PersistenceResult<std::monostate> SqlitePersistence::set_render_held(const Hash& root, const HeldRoom& held) {
  const bool none = held.payer.empty() || held.bytes == 0;
  std::vector<SqlParam> params{blob_param(root), none ? SqlParam{} : SqlParam{held.payer},
                               static_cast<std::int64_t>(none ? 0 : held.bytes)};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db, "UPDATE _ds_render_stale SET held_by = ?2, held = ?3 WHERE root = ?1", params);
  });
}

PersistenceResult<std::vector<std::pair<Hash, HeldRoom>>> SqlitePersistence::render_held() {
  using Row = std::pair<Bytes, HeldRoom>;
  auto rows = run_job<std::vector<Row>>(connection_, runner_, [](Connection& db) {
    return read_rows<Row>(db, "SELECT root, held_by, held FROM _ds_render_stale WHERE held > 0 AND held_by IS NOT NULL",
                          {}, [](Statement& row) -> DbResult<Row> {
                            auto root = row.blob(0);
                            if (!root) return err(std::move(root).error());
                            auto by = row.blob(1);
                            if (!by) return err(std::move(by).error());
                            auto held = row.integer(2);
                            if (!held) return err(std::move(held).error());
                            return Row{std::move(root).value(),
                                       HeldRoom{std::move(by).value(), static_cast<std::uint64_t>(*held)}};
                          });
  });
  if (!rows) return err(std::move(rows).error());
  std::vector<std::pair<Hash, HeldRoom>> out;
  for (auto& [root, held] : *rows) {
    auto hash = hash_from_blob(root);
    if (!hash) return err(backend(std::move(hash).error()));
    out.emplace_back(*hash, std::move(held));
  }
  return out;
}

}  // namespace velk::document::sqlite
