// Rows of _ds_refused: pulled entries refused, in the order refused (seq);
// past kRefusalsKept the oldest of those that wait for nothing are forgotten
// first. Rows of _ds_refetch: the entries whose refusals were lifted, for
// sync to fetch again, in the order lifted (seq, never reused); a row
// without a hash marks that more were lifted than kRefetchKept.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

PersistenceResult<std::monostate> SqlitePersistence::record_refused(const Refusal& refusal) {
  remember_refusals();
  std::vector<SqlParam> params{blob_param(refusal.hash), blob_param(refusal.signatures),
                               opt_blob_param(refusal.waits_for),
                               static_cast<std::int64_t>(kRefusalsKept)};
  {
    std::lock_guard lock(remembered_->mutex);
    if (remembered_->digests.size() >= 2 * kRefusalsKept) remembered_->digests.clear();
    remembered_->digests.insert_or_assign(refusal.hash, refusal.signatures);
  }
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) -> DbResult<std::monostate> {
    // A new seq for a row recorded again: it is the newest now.
    auto put = execute(db,
                       "INSERT OR REPLACE INTO _ds_refused (seq, hash, signatures, waits_for) "
                       "VALUES ((SELECT COALESCE(MAX(seq), 0) + 1 FROM _ds_refused), ?1, ?2, ?3)",
                       std::vector<SqlParam>{params[0], params[1], params[2]});
    if (!put) return put;
    // Past the bound the rows that wait for nothing go first, the oldest
    // first: junk costs its sender nothing, and a row that waits for a root
    // is what has its entry fetched again once that root is stored.
    // One row is added at most, so one goes at most.
    return execute(db,
                   "DELETE FROM _ds_refused WHERE (SELECT COUNT(*) FROM _ds_refused) > ?1 AND seq = COALESCE("
                   "(SELECT seq FROM _ds_refused WHERE waits_for IS NULL ORDER BY seq LIMIT 1), "
                   "(SELECT MIN(seq) FROM _ds_refused))",
                   std::vector<SqlParam>{params[3]});
  });
}

void SqlitePersistence::remember_refusals() {
  {
    std::lock_guard lock(remembered_->mutex);
    if (remembered_->read) return;
    remembered_->read = true;
  }
  auto rows = run_job<std::vector<std::pair<Bytes, Bytes>>>(
      connection_, runner_, [](Connection& db) -> DbResult<std::vector<std::pair<Bytes, Bytes>>> {
        auto stmt = Statement::prepare(db, "SELECT hash, signatures FROM _ds_refused");
        if (!stmt) return err(std::move(stmt).error());
        std::vector<std::pair<Bytes, Bytes>> out;
        for (;;) {
          auto more = stmt->step();
          if (!more) return err(std::move(more).error());
          if (!*more) return out;
          auto hash = stmt->blob(0);
          auto digest = stmt->blob(1);
          if (!hash || !digest) return out;
          out.emplace_back(std::move(hash).value(), std::move(digest).value());
        }
      });
  if (!rows) return;  // remembering nothing costs only checks
  std::lock_guard lock(remembered_->mutex);
  for (const auto& [hash, digest] : *rows) {
    auto h = hash_from_blob(hash);
    auto d = hash_from_blob(digest);
    if (h && d) remembered_->digests.insert_or_assign(*h, *d);
  }
}

std::optional<Hash> SqlitePersistence::remembered_refusal(const Hash& hash) {
  std::lock_guard lock(remembered_->mutex);
  auto it = remembered_->digests.find(hash);
  if (it == remembered_->digests.end()) return std::nullopt;
  return it->second;
}

PersistenceResult<std::optional<Hash>> SqlitePersistence::refused_with(const Hash& hash) {
  remember_refusals();
  auto raw = run_job<std::optional<Bytes>>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(hash)}](Connection& db) -> DbResult<std::optional<Bytes>> {
        auto stmt = Statement::prepare(db, "SELECT signatures FROM _ds_refused WHERE hash = ?1");
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        auto row = stmt->step();
        if (!row) return err(std::move(row).error());
        if (!*row) return std::optional<Bytes>{};
        auto blob = stmt->blob(0);
        if (!blob) return err(std::move(blob).error());
        return std::optional<Bytes>(std::move(blob).value());
      });
  if (!raw) return err(std::move(raw).error());
  if (!raw->has_value()) return std::optional<Hash>{};
  auto digest = hash_from_blob(**raw);
  if (!digest) return err(backend(std::move(digest).error()));
  return std::optional<Hash>(*digest);
}

namespace {

// Records `lifted` in _ds_refetch. An entry recorded already is recorded
// anew (a new seq): it was lifted again after any read that saw it.
DbResult<std::monostate> record_refetch(Connection& db, const std::vector<Bytes>& lifted) {
  auto counted = read_rows<std::int64_t>(db, "SELECT COUNT(*) FROM _ds_refetch WHERE hash IS NOT NULL", {},
                                         [](Statement& row) { return row.integer(0); });
  if (!counted) return err(std::move(counted).error());
  auto named = static_cast<std::size_t>(counted->at(0));
  bool overflowed = false;
  for (const Bytes& hash : lifted) {
    auto had = read_rows<std::int64_t>(db, "DELETE FROM _ds_refetch WHERE hash = ?1 RETURNING seq",
                                       {SqlParam{hash}}, [](Statement& row) { return row.integer(0); });
    if (!had) return err(std::move(had).error());
    if (had->empty()) {
      if (named == PersistenceBackend::kRefetchKept) {
        overflowed = true;
        continue;
      }
      ++named;
    }
    if (auto put = execute(db, "INSERT INTO _ds_refetch (hash) VALUES (?1)", {SqlParam{hash}}); !put) return put;
  }
  if (!overflowed) return std::monostate{};
  // One mark, the newest.
  if (auto old = execute(db, "DELETE FROM _ds_refetch WHERE hash IS NULL", {}); !old) return old;
  return execute(db, "INSERT INTO _ds_refetch (hash) VALUES (NULL)", {});
}

}  // namespace

PersistenceResult<std::vector<Hash>> SqlitePersistence::lift_refusals(const Hash& root) {
  static constexpr const char* kWaiting =
      "WITH RECURSIVE lifted(hash) AS ("
      "  SELECT ?1 UNION SELECT r.hash FROM _ds_refused r JOIN lifted l ON r.waits_for = l.hash) ";
  auto raw = run_job<std::vector<Bytes>>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) -> DbResult<std::vector<Bytes>> {
        std::vector<Bytes> out;
        {
          auto stmt = Statement::prepare(db, std::string(kWaiting) + "SELECT hash FROM lifted WHERE hash != ?1");
          if (!stmt) return err(std::move(stmt).error());
          if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
          for (;;) {
            auto more = stmt->step();
            if (!more) return err(std::move(more).error());
            if (!*more) break;
            auto hash = stmt->blob(0);
            if (!hash) return err(std::move(hash).error());
            out.push_back(std::move(hash).value());
          }
        }
        const std::string lift = std::string(kWaiting) + "DELETE FROM _ds_refused WHERE hash IN lifted";
        if (out.empty()) {  // the common case: every stored entry's root comes here
          auto done = execute(db, lift, params);
          if (!done) return err(std::move(done).error());
          return out;
        }
        // The lift and its record land together, also for a caller outside a
        // transaction.
        if (auto begun = execute(db, "SAVEPOINT velk_lift", {}); !begun) return err(std::move(begun).error());
        auto done = execute(db, lift, params);
        if (done) done = record_refetch(db, out);
        if (done) done = execute(db, "RELEASE velk_lift", {});
        if (!done) {
          (void)execute(db, "ROLLBACK TO velk_lift", {});
          (void)execute(db, "RELEASE velk_lift", {});
          return err(std::move(done).error());
        }
        return out;
      });
  if (!raw) return err(std::move(raw).error());
  std::vector<Hash> lifted;
  for (const Bytes& b : *raw) {
    auto h = hash_from_blob(b);
    if (!h) return err(backend(std::move(h).error()));
    lifted.push_back(*h);
  }
  return lifted;
}

PersistenceResult<RefetchWanted> SqlitePersistence::refetch_wanted() {
  using Row = std::pair<std::int64_t, std::optional<Bytes>>;
  auto rows = run_job<std::vector<Row>>(connection_, runner_, [](Connection& db) {
    return read_rows<Row>(db, "SELECT seq, hash FROM _ds_refetch ORDER BY seq", {}, [](Statement& row) -> DbResult<Row> {
      auto seq = row.integer(0);
      if (!seq) return err(std::move(seq).error());
      auto hash = row.blob_or_null(1);
      if (!hash) return err(std::move(hash).error());
      return Row{*seq, std::move(hash).value()};
    });
  });
  if (!rows) return err(std::move(rows).error());
  RefetchWanted wanted;
  for (const auto& [seq, blob] : *rows) {
    wanted.through = seq;
    if (!blob) {
      wanted.overflowed = true;
      continue;
    }
    auto h = hash_from_blob(*blob);
    if (!h) return err(backend(std::move(h).error()));
    wanted.entries.push_back(*h);
  }
  return wanted;
}

PersistenceResult<std::monostate> SqlitePersistence::forget_refetch(std::int64_t through) {
  return run_job<std::monostate>(connection_, runner_, [through](Connection& db) {
    return execute(db, "DELETE FROM _ds_refetch WHERE seq <= ?1", {SqlParam{through}});
  });
}

}  // namespace velk::document::sqlite
