// Rows of _ds_render_stale: the roots whose rendered rows lag ds.db.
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

}  // namespace velk::document::sqlite
