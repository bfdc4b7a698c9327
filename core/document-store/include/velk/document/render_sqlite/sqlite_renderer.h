// SqliteRenderer: the render handler that keeps rendered.db in step with the
// document database, creating tables on first use.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/hooks.h"
#include "velk/document/render.h"
#include "velk/document/render_sqlite/rendered_connection.h"

namespace velk::document {

// Applies a list of operations in order, each statement committing on its
// own: the first failure ends the call with its text and leaves the
// operations before it applied. Every statement holds the connection's lock
// only while it runs, so calls from several threads may interleave between
// statements and the application's readers may see the state between two
// operations of one call. Safe to call from any thread; calls block.
class SqliteRenderer final : public RenderHandler {
 public:
  explicit SqliteRenderer(std::shared_ptr<RenderedConnection> conn);

  Result<std::monostate, std::string> render(const std::vector<RenderOp>& ops) override;
  // One rendered.db transaction around the batch: a commit per statement
  // was a good part of what storing a pulled entry cost.
  void begin_batch() override;
  Result<std::monostate, std::string> end_batch() override;

 private:
  using Status = Result<void, std::string>;

  Status apply_ops(const std::vector<RenderOp>& ops);
  Status apply(const Upsert& op);
  Status apply(const Delete& op);
  Status apply(const TemporalInsert& op);
  Status apply(const TemporalArchive& op);
  Status create_doc_table(const std::string& name);
  Status create_temporal_table(const std::string& name);
  Status create_table(const std::string& name, const std::string& batch, const char* prefix);

  std::shared_ptr<RenderedConnection> conn_;
  // Batches begun and not ended, and whether the outermost opened a
  // transaction; both under the connection's lock.
  int batch_depth_ = 0;
  bool batch_open_ = false;
  // Names of the tables made or found in this run; kept in memory only, so
  // after a restart each CREATE batch runs once more ("IF NOT EXISTS").
  std::mutex created_mutex_;
  std::set<std::string> created_;
};

}  // namespace velk::document
