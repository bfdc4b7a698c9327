// Rows of _ds_log_version: a token per root's log, which triggers on _ds_log
// draw anew (random()) at every change of its rows, so that a token stands
// for one content of the log only, also across a change taken back.
#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

PersistenceResult<std::optional<std::int64_t>> SqlitePersistence::log_version(const Hash& root) {
  return run_job<std::optional<std::int64_t>>(
      connection_, runner_,
      [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) -> DbResult<std::optional<std::int64_t>> {
        auto stmt = Statement::prepare(db, "SELECT version FROM _ds_log_version WHERE root = ?1");
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        auto more = stmt->step();
        if (!more) return err(std::move(more).error());
        if (!*more) return std::optional<std::int64_t>{};
        auto version = stmt->integer(0);
        if (!version) return err(std::move(version).error());
        return std::optional<std::int64_t>(version.value());
      });
}

}  // namespace velk::document::sqlite
