// The common frame of every call: one job on the blocking runner that takes
// the connection's lock, runs its statement and copies the rows out.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "rows.h"
#include "statement.h"
#include "velk/document/persistence.h"
#include "velk/document/sqlite/connection.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

inline PersistenceError backend(std::string text) { return PersistenceError::backend(std::move(text)); }

// Runs `body` on the connection under its lock (or under the hold of the
// caller's transaction, see Connection::held_by_this_thread). The job owns its own handle
// and its outcome slot, so it stays sound should a runner let it outlive the
// wait. The lock is released on every way out, a throwing body included.
template <typename T, typename Body>
PersistenceResult<T> run_job(const SharedConnection& connection, const BlockingRunner& runner,
                             Body body) {
  auto outcome = std::make_shared<std::optional<DbResult<T>>>();
  const bool held = connection->held_by_this_thread();
  auto job = [connection, outcome, held, body = std::move(body)]() mutable {
    std::unique_lock<std::mutex> lock(connection->mutex(), std::defer_lock);
    if (!held) lock.lock();
    outcome->emplace(body(*connection));
  };
  auto status = runner(std::function<void()>(std::move(job)));
  if (!status) return err(backend(fmt::format("{}: {}", kJobFailurePrefix, status.error())));
  if (!outcome->has_value()) {
    return err(backend(fmt::format("{}: {}", kJobFailurePrefix, "task did not complete")));
  }
  auto result = std::move(**outcome);
  if (!result) return err(backend(fmt::format("sqlite: {}", result.error().text())));
  return std::move(result).value();
}

// Turns each raw row into an entry with `decode` (returning
// Result<Entry, std::string>); the first failure is a backend error.
template <typename Entry, typename Raw, typename Decode>
PersistenceResult<std::vector<Entry>> decode_rows(std::vector<Raw>& rows, Decode decode) {
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (Raw& r : rows) {
    auto entry = decode(r);
    if (!entry) return err(backend(std::move(entry).error()));
    out.push_back(std::move(entry).value());
  }
  return out;
}

// One statement whose one parameter is a root.
inline PersistenceResult<std::monostate> run_on_root(const SharedConnection& connection,
                                                     const BlockingRunner& runner, const char* sql,
                                                     const Hash& root) {
  return run_job<std::monostate>(connection, runner,
                                 [sql, params = std::vector<SqlParam>{blob_param(root)}](Connection& db) {
                                   return execute(db, sql, params);
                                 });
}

// The first column of every row of `sql` (no parameters), each a stored
// 32-byte root.
inline PersistenceResult<std::vector<Hash>> read_roots(const SharedConnection& connection,
                                                       const BlockingRunner& runner, const char* sql) {
  auto raw = run_job<std::vector<Bytes>>(connection, runner, [sql](Connection& db) -> DbResult<std::vector<Bytes>> {
    auto stmt = Statement::prepare(db, sql);
    if (!stmt) return err(std::move(stmt).error());
    std::vector<Bytes> roots;
    for (;;) {
      auto more = stmt->step();
      if (!more) return err(std::move(more).error());
      if (!*more) return roots;
      auto root = stmt->blob(0);
      if (!root) return err(std::move(root).error());
      roots.push_back(std::move(root).value());
    }
  });
  if (!raw) return err(std::move(raw).error());
  std::vector<Hash> out;
  for (const Bytes& b : *raw) {
    auto h = hash_from_blob(b);
    if (!h) return err(backend(std::move(h).error()));
    out.push_back(*h);
  }
  return out;
}

}  // namespace velk::document::sqlite
