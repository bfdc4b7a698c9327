// Rows of _ds_refused: pulled entries refused for good.
#include <utility>
#include <vector>

#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

PersistenceResult<std::monostate> SqlitePersistence::record_refused(const Hash& hash) {
  return run_job<std::monostate>(connection_, runner_,
                                 [params = std::vector<SqlParam>{blob_param(hash)}](Connection& db) {
                                   return execute(db, "INSERT OR IGNORE INTO _ds_refused (hash) VALUES (?1)", params);
                                 });
}

PersistenceResult<bool> SqlitePersistence::is_refused(const Hash& hash) {
  return run_job<bool>(connection_, runner_,
                       [params = std::vector<SqlParam>{blob_param(hash)}](Connection& db) -> DbResult<bool> {
                         auto stmt = Statement::prepare(db, "SELECT 1 FROM _ds_refused WHERE hash = ?1");
                         if (!stmt) return err(std::move(stmt).error());
                         if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
                         auto row = stmt->step();
                         if (!row) return err(std::move(row).error());
                         return *row;
                       });
}

}  // namespace velk::document::sqlite
