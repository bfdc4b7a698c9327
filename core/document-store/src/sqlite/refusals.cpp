// Rows of _ds_refused: copies of pulled entries refused, one row for each
// copy (hash, digest of its signatures) and each peer that offered it, seq
// giving the order they were recorded in. _ds_refusal_counts keeps how
// many rows each peer has of each kind of wait, for its share. Rows of
// _ds_refetch: the entries whose refusals were lifted, with the peers whose
// copies waited, for sync to fetch again, in the order lifted (seq, never
// reused); a row without a hash marks that more of that peer's entries were
// lifted than kRefetchKept.
#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "job.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {

namespace {

std::int64_t wait_number(const Refusal& refusal) { return static_cast<std::int64_t>(wait_of(refusal)); }

// How many rows `peer` has of the kind of wait `wait`.
DbResult<std::int64_t> rows_of(Connection& db, const SqlParam& peer, std::int64_t wait) {
  auto counted = read_rows<std::int64_t>(db, "SELECT rows FROM _ds_refusal_counts WHERE peer = ?1 AND wait = ?2",
                                         {peer, wait}, [](Statement& row) { return row.integer(0); });
  if (!counted) return err(std::move(counted).error());
  return counted->empty() ? 0 : counted->front();
}

// Adds `more` to the rows `peer` has of the kind `wait`; gives the new count.
DbResult<std::int64_t> count_rows(Connection& db, const SqlParam& peer, std::int64_t wait, std::int64_t more) {
  auto counted = read_rows<std::int64_t>(db,
                                         "INSERT INTO _ds_refusal_counts (peer, wait, rows) VALUES (?1, ?2, ?3) "
                                         "ON CONFLICT(peer, wait) DO UPDATE SET rows = rows + ?3 RETURNING rows",
                                         {peer, wait, more}, [](Statement& row) { return row.integer(0); });
  if (!counted) return err(std::move(counted).error());
  return counted->at(0);
}

}  // namespace

PersistenceResult<bool> SqlitePersistence::record_refused(const Refusal& refusal) {
  remember_refusals();
  const SqlParam hash = blob_param(refusal.hash), digest = blob_param(refusal.signatures), peer = refusal.peer;
  const std::int64_t wait = wait_number(refusal);
  std::vector<SqlParam> row{hash, digest, peer, opt_blob_param(refusal.waits_for), wait,
                            static_cast<std::int64_t>(refusal.recheck ? 1 : 0)};
  const auto share = static_cast<std::int64_t>(kRefusalsPerPeer);
  const bool waits = wait_of(refusal) != RefusalWait::Nothing;
  auto recorded = run_job<bool>(connection_, runner_, [=](Connection& db) -> DbResult<bool> {
    auto before = read_rows<std::int64_t>(db, "SELECT wait FROM _ds_refused WHERE hash = ?1 AND signatures = ?2 AND peer = ?3",
                                          {hash, digest, peer}, [](Statement& r) { return r.integer(0); });
    if (!before) return err(std::move(before).error());
    const std::optional<std::int64_t> had = before->empty() ? std::nullopt : std::optional(before->front());
    const bool same_kind = had && *had == wait;
    if (waits && !same_kind) {
      auto rows = rows_of(db, peer, wait);
      if (!rows) return err(std::move(rows).error());
      // A wait is never forgotten: past the share the entry is offered again.
      if (*rows >= share) return false;
    }
    // A new seq for a row recorded again: it is the newest now.
    auto put = execute(db,
                       "INSERT INTO _ds_refused (seq, hash, signatures, peer, waits_for, wait, recheck) "
                       "VALUES ((SELECT COALESCE(MAX(seq), 0) + 1 FROM _ds_refused), ?1, ?2, ?3, ?4, ?5, ?6) "
                       "ON CONFLICT(hash, signatures, peer) DO UPDATE SET seq = excluded.seq, "
                       "waits_for = excluded.waits_for, wait = excluded.wait, recheck = excluded.recheck",
                       row);
    if (!put) return err(std::move(put).error());
    if (same_kind) return true;
    if (had) {
      if (auto moved = count_rows(db, peer, *had, -1); !moved) return err(std::move(moved).error());
    }
    auto rows = count_rows(db, peer, wait, 1);
    if (!rows) return err(std::move(rows).error());
    if (waits || *rows <= share) return true;
    // Past the share the peer's oldest refusal that waits for nothing goes:
    // junk costs its sender nothing, and such a row only spares a check. One
    // row is added at most, so one goes at most.
    auto gone = execute(db,
                        "DELETE FROM _ds_refused WHERE seq = (SELECT seq FROM _ds_refused "
                        "WHERE peer = ?1 AND wait = ?2 ORDER BY seq LIMIT 1)",
                        {peer, wait});
    if (!gone) return err(std::move(gone).error());
    if (auto moved = count_rows(db, peer, wait, -1); !moved) return err(std::move(moved).error());
    return true;
  });
  if (recorded && *recorded && !refusal.recheck) {
    std::lock_guard lock(remembered_->mutex);
    if (remembered_->copies.size() >= kRemembered) remembered_->copies.clear();
    remembered_->copies.emplace(refusal.hash, refusal.signatures);
  }
  return recorded;
}

void SqlitePersistence::remember_refusals() {
  {
    std::lock_guard lock(remembered_->mutex);
    if (remembered_->read) return;
    remembered_->read = true;
  }
  auto rows = run_job<std::vector<std::pair<Bytes, Bytes>>>(
      connection_, runner_, [](Connection& db) -> DbResult<std::vector<std::pair<Bytes, Bytes>>> {
        return read_rows<std::pair<Bytes, Bytes>>(
            db, "SELECT hash, signatures FROM _ds_refused WHERE recheck = 0 ORDER BY seq DESC LIMIT ?1",
            {static_cast<std::int64_t>(kRemembered)}, [](Statement& row) -> DbResult<std::pair<Bytes, Bytes>> {
              auto hash = row.blob(0);
              if (!hash) return err(std::move(hash).error());
              auto digest = row.blob(1);
              if (!digest) return err(std::move(digest).error());
              return std::pair(std::move(hash).value(), std::move(digest).value());
            });
      });
  if (!rows) return;  // remembering nothing costs only checks
  std::lock_guard lock(remembered_->mutex);
  for (const auto& [hash, digest] : *rows) {
    auto h = hash_from_blob(hash);
    auto d = hash_from_blob(digest);
    if (h && d) remembered_->copies.emplace(*h, *d);
  }
}

bool SqlitePersistence::remembered_refusal(const Hash& hash, const Hash& signatures) {
  std::lock_guard lock(remembered_->mutex);
  return remembered_->copies.count({hash, signatures}) > 0;
}

PersistenceResult<std::optional<Refusal>> SqlitePersistence::refused_copy(const Hash& hash, const Hash& signatures) {
  remember_refusals();
  using Row = std::tuple<Bytes, std::optional<Bytes>, std::int64_t>;
  auto rows = run_job<std::vector<Row>>(
      connection_, runner_,
      [params = std::vector<SqlParam>{blob_param(hash), blob_param(signatures)}](Connection& db) {
        return read_rows<Row>(db,
                              "SELECT peer, waits_for, wait FROM _ds_refused "
                              "WHERE hash = ?1 AND signatures = ?2 AND recheck = 0 ORDER BY wait DESC LIMIT 1",
                              params, [](Statement& row) -> DbResult<Row> {
                                auto peer = row.blob(0);
                                if (!peer) return err(std::move(peer).error());
                                auto waits_for = row.blob_or_null(1);
                                if (!waits_for) return err(std::move(waits_for).error());
                                auto wait = row.integer(2);
                                if (!wait) return err(std::move(wait).error());
                                return Row{std::move(peer).value(), std::move(waits_for).value(), *wait};
                              });
      });
  if (!rows) return err(std::move(rows).error());
  if (rows->empty()) return std::optional<Refusal>{};
  auto& [peer, waits_for, wait] = rows->front();
  auto waited = opt_hash_from_blob(waits_for);
  if (!waited) return err(backend(std::move(waited).error()));
  return std::optional<Refusal>(Refusal{hash, signatures, *waited, std::move(peer),
                                        wait == static_cast<std::int64_t>(RefusalWait::Signer), false});
}

PersistenceResult<bool> SqlitePersistence::is_refused(const Hash& hash) {
  return run_job<bool>(connection_, runner_,
                       [params = std::vector<SqlParam>{blob_param(hash)}](Connection& db) -> DbResult<bool> {
                         auto found = read_rows<std::int64_t>(db, "SELECT 1 FROM _ds_refused WHERE hash = ?1 LIMIT 1",
                                                              params, [](Statement& row) { return row.integer(0); });
                         if (!found) return err(std::move(found).error());
                         return !found->empty();
                       });
}

namespace {

using Lifted = std::pair<Bytes, Bytes>;  // (entry hash, peer)

// Records `lifted` in _ds_refetch. An entry recorded already for its peer
// is recorded anew (a new seq): it was lifted again after any read that saw
// it. Each peer keeps kRefetchKept entries by name, then one mark, the
// newest.
DbResult<std::monostate> record_refetch(Connection& db, const std::vector<Lifted>& lifted) {
  std::vector<std::pair<Bytes, std::int64_t>> named;  // per peer (a lift involves few)
  std::vector<Bytes> overflowed;
  for (const auto& [hash, peer] : lifted) {
    auto it = std::find_if(named.begin(), named.end(), [&](const auto& n) { return n.first == peer; });
    if (it == named.end()) {
      auto counted = read_rows<std::int64_t>(db, "SELECT COUNT(*) FROM _ds_refetch WHERE peer = ?1 AND hash IS NOT NULL",
                                             {SqlParam{peer}}, [](Statement& row) { return row.integer(0); });
      if (!counted) return err(std::move(counted).error());
      named.emplace_back(peer, counted->at(0));
      it = std::prev(named.end());
    }
    auto had = read_rows<std::int64_t>(db, "DELETE FROM _ds_refetch WHERE hash = ?1 AND peer = ?2 RETURNING seq",
                                       {SqlParam{hash}, SqlParam{peer}}, [](Statement& row) { return row.integer(0); });
    if (!had) return err(std::move(had).error());
    if (had->empty()) {
      if (it->second == static_cast<std::int64_t>(PersistenceBackend::kRefetchKept)) {
        if (std::find(overflowed.begin(), overflowed.end(), peer) == overflowed.end()) overflowed.push_back(peer);
        continue;
      }
      ++it->second;
    }
    if (auto put = execute(db, "INSERT INTO _ds_refetch (hash, peer) VALUES (?1, ?2)", {SqlParam{hash}, SqlParam{peer}});
        !put) {
      return put;
    }
  }
  for (const Bytes& peer : overflowed) {
    if (auto old = execute(db, "DELETE FROM _ds_refetch WHERE hash IS NULL AND peer = ?1", {SqlParam{peer}}); !old) {
      return old;
    }
    if (auto mark = execute(db, "INSERT INTO _ds_refetch (hash, peer) VALUES (NULL, ?1)", {SqlParam{peer}}); !mark) {
      return mark;
    }
  }
  return std::monostate{};
}

// The entries lifted as `?1` gets an entry stored: those that wait for it,
// and those that wait for them in turn.
constexpr const char* kLifted =
    "WITH RECURSIVE lifted(hash) AS ("
    "  SELECT ?1 UNION SELECT r.hash FROM _ds_refused r JOIN lifted l ON r.waits_for = l.hash) ";
// The rows a lift removes, after kLifted.
constexpr const char* kWaited = "WHERE hash = ?1 OR waits_for IN lifted";

}  // namespace

PersistenceResult<std::vector<Hash>> SqlitePersistence::lift_refusals(const Hash& root) {
  auto raw = run_job<std::vector<Lifted>>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) -> DbResult<std::vector<Lifted>> {
        // The common case, every stored entry's root: nothing refused of it,
        // nothing waiting for it.
        auto any = read_rows<std::int64_t>(
            db, "SELECT EXISTS (SELECT 1 FROM _ds_refused WHERE hash = ?1 OR waits_for = ?1)", params,
            [](Statement& row) { return row.integer(0); });
        if (!any) return err(std::move(any).error());
        if (any->at(0) == 0) return std::vector<Lifted>{};
        // The copies that waited, each to be fetched again from its peer.
        auto rows = read_rows<Lifted>(
            db, std::string(kLifted) + "SELECT hash, peer FROM _ds_refused WHERE waits_for IN lifted AND hash != ?1 ORDER BY seq",
            params, [](Statement& row) -> DbResult<Lifted> {
              auto hash = row.blob(0);
              if (!hash) return err(std::move(hash).error());
              auto peer = row.blob(1);
              if (!peer) return err(std::move(peer).error());
              return Lifted{std::move(hash).value(), std::move(peer).value()};
            });
        if (!rows) return err(std::move(rows).error());
        std::vector<Lifted> waited;  // each copy's peer once
        for (auto& row : *rows) {
          if (std::find(waited.begin(), waited.end(), row) == waited.end()) waited.push_back(std::move(row));
        }
        // Only the rows that waited go, with the root's own refusals (forged
        // copies of what is now stored), and their counts: another copy of a
        // lifted hash waits for its own event, and a stranger's copy must not
        // take the genuine copy's wait with it.
        const std::string uncount = std::string(kLifted) +
                                    "UPDATE _ds_refusal_counts SET rows = rows - gone.n FROM "
                                    "(SELECT peer, wait, COUNT(*) AS n FROM _ds_refused " + kWaited +
                                    " GROUP BY peer, wait) AS gone "
                                    "WHERE _ds_refusal_counts.peer = gone.peer AND _ds_refusal_counts.wait = gone.wait";
        const std::string lift = std::string(kLifted) + "DELETE FROM _ds_refused " + kWaited;
        // The lift and its record land together, also for a caller outside a
        // transaction.
        if (auto begun = execute(db, "SAVEPOINT velk_lift", {}); !begun) return err(std::move(begun).error());
        auto done = execute(db, uncount, params);
        if (done) done = execute(db, lift, params);
        if (done && !waited.empty()) done = record_refetch(db, waited);
        if (done) done = execute(db, "RELEASE velk_lift", {});
        if (!done) {
          (void)execute(db, "ROLLBACK TO velk_lift", {});
          (void)execute(db, "RELEASE velk_lift", {});
          return err(std::move(done).error());
        }
        return waited;
      });
  if (!raw) return err(std::move(raw).error());
  std::vector<Hash> lifted;
  for (const auto& [blob, peer] : *raw) {
    auto h = hash_from_blob(blob);
    if (!h) return err(backend(std::move(h).error()));
    if (std::find(lifted.begin(), lifted.end(), *h) == lifted.end()) lifted.push_back(*h);
  }
  return lifted;
}

PersistenceResult<RefetchWanted> SqlitePersistence::refetch_wanted() {
  using Row = std::tuple<std::int64_t, std::optional<Bytes>, Bytes>;
  auto rows = run_job<std::vector<Row>>(connection_, runner_, [](Connection& db) {
    return read_rows<Row>(db, "SELECT seq, hash, peer FROM _ds_refetch ORDER BY seq", {}, [](Statement& row) -> DbResult<Row> {
      auto seq = row.integer(0);
      if (!seq) return err(std::move(seq).error());
      auto hash = row.blob_or_null(1);
      if (!hash) return err(std::move(hash).error());
      auto peer = row.blob(2);
      if (!peer) return err(std::move(peer).error());
      return Row{*seq, std::move(hash).value(), std::move(peer).value()};
    });
  });
  if (!rows) return err(std::move(rows).error());
  RefetchWanted wanted;
  for (auto& [seq, blob, peer] : *rows) {
    wanted.through = seq;
    if (!blob) {
      wanted.overflowed.push_back(std::move(peer));
      continue;
    }
    auto h = hash_from_blob(*blob);
    if (!h) return err(backend(std::move(h).error()));
    wanted.entries.push_back({*h, std::move(peer)});
  }
  return wanted;
}

PersistenceResult<std::monostate> SqlitePersistence::forget_refetch(std::int64_t through) {
  return run_job<std::monostate>(connection_, runner_, [through](Connection& db) {
    return execute(db, "DELETE FROM _ds_refetch WHERE seq <= ?1", {SqlParam{through}});
  });
}

}  // namespace velk::document::sqlite
