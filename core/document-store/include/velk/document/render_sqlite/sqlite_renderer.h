// SqliteRenderer: the render handler that keeps rendered.db in step with the
// document database, creating tables on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/hooks.h"
#include "velk/document/render.h"
#include "velk/document/render_sqlite/rendered_connection.h"

namespace velk::document {

// Applies each list of operations in order inside one transaction of
// rendered.db, all of the list or none of it: the first failure ends the list
// with its text and undoes what the list wrote. A call holds the
// connection's lock from its BEGIN to its COMMIT, so calls from several
// threads never mix and the application's readers see each list whole or
// not at all. Safe to call from any thread; calls block.
class SqliteRenderer final : public RenderHandler {
 public:
  explicit SqliteRenderer(std::shared_ptr<RenderedConnection> conn);

  Status render(const std::vector<RenderOp>& ops) override;
  // One transaction for the whole batch, each list under a savepoint of its
  // own: a commit per list was a good part of what storing a pulled reply
  // cost.
  std::vector<Status> render_batch(const std::vector<std::vector<RenderOp>>& lists) override;
  // rendered.db's pages in use times the page size; 0 when they cannot be read.
  std::uint64_t bytes_in_use() override;

 private:
  using Applied = Result<void, std::string>;
  using Lists = std::vector<const std::vector<RenderOp>*>;

  std::vector<Status> write(const Lists& lists);
  Applied write_list(sqlite3* db, const std::vector<RenderOp>& ops);
  Applied apply(sqlite3* db, const Upsert& op);
  Applied apply(sqlite3* db, const Delete& op);
  Applied apply(sqlite3* db, const TemporalInsert& op);
  Applied apply(sqlite3* db, const TemporalArchive& op);
  Applied apply(sqlite3* db, const EraseRendered& op);
  Applied apply(sqlite3* db, const RewindHistory& op);
  Applied create_doc_table(sqlite3* db, const std::string& name);
  Applied create_temporal_table(sqlite3* db, const std::string& name);
  Applied create_table(sqlite3* db, const std::string& name, const std::string& batch,
                       const char* prefix);

  std::shared_ptr<RenderedConnection> conn_;
  // Both under the connection's lock. Names of the tables made or found in
  // this run; kept in memory only, so after a restart each CREATE batch runs
  // once more ("IF NOT EXISTS").
  std::set<std::string> created_;
  // Tables made by the open transaction, in order; they join `created_` when
  // it commits and go with a list or transaction that is undone.
  std::vector<std::string> made_;
};

}  // namespace velk::document
