// Rows of _ds_log: append once per hash, read by hash, per root in merge
// order (whole, or from a place in it) or since a receipt cursor, and
// remove a root's log. Appending and removing drop the kept states the
// change makes stale (_ds_kept_states, kept_states.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "held_signatures.h"
#include "job.h"
#include "rows.h"
#include "velk/document/cbor.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

// read_row takes these columns by position, 0 to 7, so a change to this list must be made there as
// well. Callers append their own WHERE, ORDER BY and LIMIT.
constexpr const char* kSelect =
    "SELECT hash, prev, root, doc_type, time, received_at, cbor, signed FROM _ds_log";

// A log row as stored: column types are checked, but the hashes are still plain bytes and the
// signatures still CBOR. Jobs return this form, and decode_signed makes the entry after the job is
// done.
struct RawLogRow {
  Bytes hash;
  std::optional<Bytes> prev;
  Bytes root;
  std::optional<std::string> doc_type;
  std::int64_t time = 0;
  std::int64_t received_at = 0;
  Bytes cbor;
  std::optional<Bytes> signed_blob;
};

// LogEntry::from_row: the eight columns in SELECT order, classes checked.
DbResult<RawLogRow> read_row(const Statement& s) {
  RawLogRow r;
  auto hash = s.blob(0);
  if (!hash) return err(std::move(hash).error());
  auto prev = s.blob_or_null(1);
  if (!prev) return err(std::move(prev).error());
  auto root = s.blob(2);
  if (!root) return err(std::move(root).error());
  auto type = s.text_or_null(3);
  if (!type) return err(std::move(type).error());
  auto time = s.integer(4);
  if (!time) return err(std::move(time).error());
  auto received = s.integer(5);
  if (!received) return err(std::move(received).error());
  auto cbor = s.blob(6);
  if (!cbor) return err(std::move(cbor).error());
  auto signed_blob = s.blob_or_null(7);
  if (!signed_blob) return err(std::move(signed_blob).error());
  return RawLogRow{std::move(hash).value(), std::move(prev).value(), std::move(root).value(),
                   std::move(type).value(),  *time, *received, std::move(cbor).value(),
                   std::move(signed_blob).value()};
}

// One signature from a stored map: known keys of the right type only, the
// later of two equal keys winning.
Signature signature_from_map(const cbor::Map& map) {
  // A field whose key is missing or has the wrong type keeps its default; the signature itself is
  // still returned.
  Signature sig;
  for (const auto& [key, value] : map) {
    if (!key.is_text()) continue;
    const std::string& k = key.as_text();
    if (k == "uid" && value.is_bytes()) sig.uid = value.as_bytes();
    else if (k == "algo" && value.is_text()) sig.algo = value.as_text();
    else if (k == "sign" && value.is_bytes()) sig.sign = value.as_bytes();
    else if (k == "signerId" && value.is_bytes()) sig.signer_id = value.as_bytes();
    else if (k == "claim" && value.is_bytes()) sig.claim = value.as_bytes();
  }
  return sig;
}

Result<std::optional<std::vector<Signature>>, std::string> decode_signatures(
    const std::optional<Bytes>& blob) {
  // NULL and an empty array stay different: NULL gives no list, an empty array gives a list with
  // nothing in it. signed_column writes them the same way, so the difference survives a round
  // trip.
  if (!blob) return std::optional<std::vector<Signature>>{};
  auto item = read_cbor(*blob);
  if (!item) return err(fmt::format("decode signed: {}", item.error().text));
  if (!item->is_array()) return err(std::string("signed not array"));
  std::vector<Signature> out;
  for (const cbor::Value& element : item->as_array()) {
    // An element that isn't a map is passed over, while broken CBOR or a top level other than an
    // array fails the whole entry.
    if (element.is_map()) out.push_back(signature_from_map(element.as_map()));
  }
  return std::optional<std::vector<Signature>>(std::move(out));
}

// decode_signed: the raw row checked and turned into an entry.
Result<LogEntry, std::string> decode_signed(RawLogRow& r) {
  // Moves doc_type and cbor out of the row, which is why it takes a mutable reference; a row can
  // be decoded once. A hash column that hash_from_blob rejects fails the entry before anything has
  // been moved.
  auto hash = hash_from_blob(r.hash);
  if (!hash) return err(std::move(hash).error());
  auto prev = opt_hash_from_blob(r.prev);
  if (!prev) return err(std::move(prev).error());
  auto root = hash_from_blob(r.root);
  if (!root) return err(std::move(root).error());
  auto sigs = decode_signatures(r.signed_blob);
  if (!sigs) return err(std::move(sigs).error());
  return LogEntry{*hash,      *prev,          *root, std::move(r.doc_type), r.time,
                  r.received_at, std::move(r.cbor), std::move(sigs).value()};
}

}  // namespace

namespace {

// The "signed" column of an entry: its signatures as a CBOR array, or NULL.
Result<SqlParam, PersistenceError> signed_column(const std::optional<std::vector<Signature>>& signatures) {
  // A default SqlParam stands for NULL, the form decode_signatures reads back as no list.
  if (!signatures) return SqlParam{};
  cbor::Array list;
  for (const Signature& s : *signatures) list.push_back(s.to_cbor());
  auto bytes = to_canonical_cbor_consuming(cbor::Value::array(std::move(list)));
  if (!bytes) return err(backend(fmt::format("encode signed: {}", bytes.error().display())));
  return SqlParam(std::move(bytes).value());
}

}  // namespace

namespace {

// Whether the statement just run on `db` committed by itself: no
// transaction is open, so what it wrote is in ds.db for good.
bool committed(Connection& db) { return sqlite3_get_autocommit(db.db()) != 0; }

}  // namespace

// Stores an entry once per hash, then brings what depends on the log into line: the signature
// index, and for an edit the kept states. All of it happens in one job, and a duplicate stops
// after the insert. The signatures are encoded first, because they are moved into the index's copy
// just below.
PersistenceResult<std::monostate> SqlitePersistence::append_log(LogEntry entry) {
  auto signed_param = signed_column(entry.signatures);
  if (!signed_param) return err(std::move(signed_param).error());
  // What the index holds of it: its signatures stay for the statement.
  LogEntry held{entry.hash, entry.prev, entry.root, entry.doc_type, 0, 0, {}, std::move(entry.signatures)};
  // Built after held, which copied doc_type; here doc_type and cbor are moved out of the entry.
  // The order of the list is that of ?1 to ?8 in the insert.
  std::vector<SqlParam> params{blob_param(entry.hash),
                               opt_blob_param(entry.prev),
                               blob_param(entry.root),
                               entry.doc_type ? SqlParam(std::move(*entry.doc_type)) : SqlParam{},
                               entry.time,
                               entry.received_at,
                               std::move(entry.cbor),
                               std::move(signed_param).value()};
  // An entry without prev leaves the kept states alone; log_after passes over such entries too.
  const bool edit = entry.prev.has_value();
  std::vector<SqlParam> place{blob_param(entry.root), entry.time, blob_param(entry.hash)};
  auto done = run_job<std::monostate>(connection_, runner_, [params = std::move(params), edit, place = std::move(place),
                                                             index = held_, held = std::move(held)](Connection& db) -> DbResult<std::monostate> {
    // The stored receipt time is the larger of the entry's own and one above the highest in the
    // whole table, over all roots. With 1000 as the highest, an entry stamped 990 gets 1001 and
    // one stamped 2000 keeps 2000; in an empty table the entry's own stamp stands. Rows at the
    // int64 maximum are left out of the search, since adding 1 to that value would overflow the
    // integer.
    auto inserted = execute(db,
                   // The receipt time is a peer's sync cursor ("strictly after"), so it
                   // must grow in commit order: an entry stored in the same millisecond
                   // as one a peer already read, or behind a clock that stepped back, or
                   // committed after a later-stamped one, would otherwise never be sent.
                   // Taken inside the write, so commit order and cursor order agree.
                   "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, "
                   "cbor, signed) VALUES (?1, ?2, ?3, ?4, ?5, MAX(?6, IFNULL((SELECT MAX(received_at) "
                   "FROM _ds_log WHERE received_at < 9223372036854775807) + 1, ?6)), ?7, ?8)",
                   params);
    // Zero changes means the hash was already there and OR IGNORE skipped the row, so neither the
    // index nor the kept states have anything to follow. The count leaves out what the log's
    // triggers write. It has to be read before another statement on this connection replaces it.
    if (!inserted || sqlite3_changes(db.db()) == 0) return inserted;
    // Told after the row is in, along with whether it is final: inside an open transaction a
    // rollback could still take it away.
    index->stored(held, committed(db));
    // Merge order treats time as unsigned, so negative times come last, and the delete below
    // compares signs before values. An edit at time 5 drops the root's states at time 5 with an
    // equal or higher hash, those at time 6, and those at time -3, which counts as 2^64 - 3. A
    // state at time 4 stays, since the edit comes after it.
    if (!edit) return inserted;
    // The states kept at or after it in merge order no longer replay this log.
    return execute(db,
                   "DELETE FROM _ds_kept_states WHERE root = ?1 AND ((time < 0) > (?2 < 0) OR "
                   "((time < 0) = (?2 < 0) AND (time > ?2 OR (time = ?2 AND hash >= ?3))))",
                   place);
  });
  wrote();
  return done;
}

// Swaps the signatures of a stored entry and moves its receipt time to the top, so a reader whose
// cursor had passed the entry gets it again. With 1000 as the highest stamp it becomes 1001. If
// there is no stamp below the int64 maximum to count from, the entry keeps its own. The kept
// states aren't touched, as the entry's time and hash, its place in merge order, don't change.
PersistenceResult<std::monostate> SqlitePersistence::replace_log_signatures(const Hash& hash,
                                                                           std::vector<Signature> signatures) {
  auto signed_param = signed_column(signatures);
  if (!signed_param) return err(std::move(signed_param).error());
  std::vector<SqlParam> params{blob_param(hash), std::move(signed_param).value()};
  auto done = run_job<std::monostate>(connection_, runner_, [params = std::move(params), index = held_, hash,
                                                             signatures = std::move(signatures)](Connection& db) {
    // A new receipt time, above every stored one, as append_log gives.
    auto replaced = execute(db,
                            "UPDATE _ds_log SET signed = ?2, received_at = IFNULL((SELECT MAX(received_at) FROM _ds_log "
                            "WHERE received_at < 9223372036854775807) + 1, received_at) WHERE hash = ?1",
                            params);
    if (replaced) index->signatures_replaced(hash, signatures, committed(db));
    return replaced;
  });
  wrote();  // the entry's receipt time moved
  return done;
}

// Reads one entry by its hash and, where the row is committed, passes its signatures on to the
// index. A missing row gives an empty optional; a row that can't be decoded gives an error and
// never reaches the index.
PersistenceResult<std::optional<LogEntry>> SqlitePersistence::get_log_entry(const Hash& hash) {
  struct Read {
    std::optional<RawLogRow> row;
    std::optional<std::uint64_t> version;  // of the index, when the row is as committed
  };
  auto raw = run_job<Read>(
      connection_, runner_,
      [params = std::vector<SqlParam>{blob_param(hash)}, index = held_](Connection& db) -> DbResult<Read> {
        auto stmt = Statement::prepare(db, fmt::format("{} WHERE hash = ?1", kSelect));
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        auto more = stmt->step();
        if (!more) return err(std::move(more).error());
        if (!*more) return Read{};
        auto row = read_row(*stmt);
        if (!row) return err(std::move(row).error());
        // Read inside a transaction, the row may be one it takes back.
        return Read{std::move(row).value(), committed(db) ? std::optional(index->version()) : std::nullopt};
      });
  if (!raw) return err(std::move(raw).error());
  if (!raw->row) return std::optional<LogEntry>{};
  auto entry = decode_signed(*raw->row);
  if (!entry) return err(backend(std::move(entry).error()));
  // The version was taken in the job together with the row. Decoding happens after the job, when
  // another write may already have changed the index, so the index is given the number that
  // belongs to this row.
  if (raw->version) held_->read(entry.value(), *raw->version);
  return std::optional<LogEntry>(std::move(entry).value());
}

// Answers from the index without running a job, so no statement is prepared or stepped here.
std::optional<HeldCopy> SqlitePersistence::held_copy(const Hash& hash,
                                                     const std::optional<std::vector<Signature>>& signatures) {
  return held_->copy(hash, signatures);
}

// At equal times an entry without prev comes before those that have one. Entries that tie on both
// have no order set between them.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_for_root(const Hash& root) {
  auto raw = run_job<std::vector<RawLogRow>>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) {
        return read_rows<RawLogRow>(
            db,
            fmt::format("{} WHERE root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL "
                        "THEN 0 ELSE 1 END ASC",
                        kSelect),
            params, read_row);
      });
  if (!raw) return err(std::move(raw).error());
  return decode_rows<LogEntry>(*raw, decode_signed);
}

// The comparison is strict, so passing the highest received_at already seen doesn't bring that
// entry back: since 1001 starts at 1002. Results come in receipt order, not in order of the
// entries' own time, so the last one gives the next cursor.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_received_since(const Hash& root,
                                                                              std::int64_t since) {
  auto raw = run_job<std::vector<RawLogRow>>(
      connection_, runner_,
      [params = std::vector<SqlParam>{blob_param(root), since}](Connection& db) {
        return read_rows<RawLogRow>(
            db, fmt::format("{} WHERE root = ?1 AND received_at > ?2 ORDER BY received_at ASC", kSelect),
            params, read_row);
      });
  if (!raw) return err(std::move(raw).error());
  return decode_rows<LogEntry>(*raw, decode_signed);
}

// Reads across every root with no limit, so the whole remainder is held in memory;
// log_received_page is the bounded form.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_received_after(std::int64_t since) {
  auto raw = run_job<std::vector<RawLogRow>>(
      connection_, runner_, [params = std::vector<SqlParam>{since}](Connection& db) {
        return read_rows<RawLogRow>(
            db, fmt::format("{} WHERE received_at > ?1 ORDER BY received_at ASC", kSelect), params,
            read_row);
      });
  if (!raw) return err(std::move(raw).error());
  return decode_rows<LogEntry>(*raw, decode_signed);
}

// To go on, pass the received_at of the last entry as the next since. This relies on append_log
// giving each new row a stamp above the stored ones: if two rows shared a stamp and the page ended
// between them, the strict comparison would skip the second.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_received_page(std::int64_t since,
                                                                             std::size_t limit) {
  // A size_t above the int64 maximum would turn negative in the cast, and SQLite reads a negative
  // LIMIT as no limit at all.
  const auto capped = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  auto raw = run_job<std::vector<RawLogRow>>(
      connection_, runner_, [params = std::vector<SqlParam>{since, capped}](Connection& db) {
        return read_rows<RawLogRow>(
            db, fmt::format("{} WHERE received_at > ?1 ORDER BY received_at ASC LIMIT ?2", kSelect),
            params, read_row);
      });
  if (!raw) return err(std::move(raw).error());
  return decode_rows<LogEntry>(*raw, decode_signed);
}

// Returns the earliest entries by receipt among the given roots, optionally of one type. No roots
// or a limit of 0 gives an empty page without a query. Each root should be listed once: the same
// root in two batches would have its rows read twice.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_received_page_of(
    const std::vector<Hash>& roots, std::int64_t since, const std::optional<std::string>& type,
    std::size_t limit) {
  // Roots go as bound parameters, a bounded number per statement; each
  // statement reads at most `limit` rows, and the pages merge into one.
  constexpr std::size_t kRootsPerStatement = 500;
  const auto capped = static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX));
  std::vector<RawLogRow> rows;
  // With 1200 roots this runs three statements, for 500, 500 and 200 roots. Each is a job of its
  // own, so a write may land between two of them.
  for (std::size_t first = 0; first < roots.size() && limit > 0; first += kRootsPerStatement) {
    const std::size_t n = std::min(kRootsPerStatement, roots.size() - first);
    std::vector<SqlParam> params{since, capped};
    // The type takes ?3 when present, so the roots start at ?4, otherwise at ?3. Below,
    // params.size() right after the push is the number of the placeholder just filled.
    if (type) params.emplace_back(*type);
    std::string in;
    for (std::size_t i = 0; i < n; ++i) {
      params.push_back(blob_param(roots[first + i]));
      in += fmt::format("{}?{}", i == 0 ? "" : ", ", params.size());
    }
    const std::string sql =
        fmt::format("{} WHERE root IN ({}) AND received_at > ?1{} ORDER BY received_at ASC LIMIT ?2",
                    kSelect, in, type ? " AND doc_type = ?3" : "");
    auto raw = run_job<std::vector<RawLogRow>>(
        connection_, runner_, [sql, params = std::move(params)](Connection& db) {
          return read_rows<RawLogRow>(db, sql, params, read_row);
        });
    if (!raw) return err(std::move(raw).error());
    for (auto& row : *raw) rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RawLogRow& a, const RawLogRow& b) { return a.received_at < b.received_at; });
  // Three full batches with a limit of 100 leave 300 rows, cut to 100 here. That is the true first
  // page: a row among the 100 earliest overall is also among the 100 earliest of its batch, so no
  // statement's own limit can have dropped it.
  if (rows.size() > limit) rows.resize(limit);
  return decode_rows<LogEntry>(rows, decode_signed);
}

namespace {

// The stretches of signed times that hold the entries after `after` in
// merge order: time unsigned, so the times stored negative (2^63 and up)
// come after all others. Each is [lo, hi] and, in it, (time, hash) must lie
// above (time, hash) of the last pair.
struct Stretch {
  std::int64_t lo;
  std::int64_t hi;
  std::int64_t time;
  Bytes hash;
};

// Splits the unsigned order into ranges that signed SQL comparisons can handle, earliest first.
// After time 7 it gives [7, max] above (7, hash), then all the negative times. With no place it
// gives both halves in full; the empty hash sorts below any stored one, so an entry exactly at
// time 0 or at the minimum is still included.
std::vector<Stretch> stretches_after(const std::optional<LogPlace>& after) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (!after) return {{0, kMax, 0, Bytes{}}, {kMin, -1, kMin, Bytes{}}};
  const Bytes hash(after->hash.bytes().begin(), after->hash.bytes().end());
  // A negative time is already in the last half, so one range is left: after -5 it is [-5, -1],
  // and the non-negative times all lie before it.
  if (after->time < 0) return {{after->time, -1, after->time, hash}};
  return {{after->time, kMax, after->time, hash}, {kMin, -1, kMin, Bytes{}}};
}

// Shared by the three readers below, which must agree on which entries count. ?1 to ?5 come from
// stretch_params, and ?6 is the LIMIT each query adds. The plain range on time can be served by
// idx_log_root_time, while the last condition leaves out the place itself and lower hashes at the
// same time.
constexpr const char* kAfter =
    "root = ?1 AND prev IS NOT NULL AND time >= ?2 AND time <= ?3 AND (time > ?4 OR (time = ?4 AND hash > ?5))";

// The order must match ?1 to ?6. The limit is capped so that it can't turn negative, which would
// lift it.
std::vector<SqlParam> stretch_params(const Hash& root, const Stretch& s, std::size_t limit) {
  return {blob_param(root), s.lo, s.hi, s.time, s.hash, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX))};
}

}  // namespace

// Pages through a root's edits in merge order. The time and hash of the last entry serve as the
// next place; hashes are unique in the table, so no two entries share a place and none is skipped
// or repeated at a page's edge.
PersistenceResult<std::vector<LogEntry>> SqlitePersistence::log_after(const Hash& root,
                                                                     const std::optional<LogPlace>& after,
                                                                     std::size_t limit) {
  std::vector<RawLogRow> rows;
  for (const Stretch& s : stretches_after(after)) {
    // The second range gets what the first left over: with a limit of 10 and 7 rows found, it is
    // asked for 3. A limit of 0 stops here before any query.
    if (rows.size() >= limit) break;
    auto raw = run_job<std::vector<RawLogRow>>(
        connection_, runner_, [params = stretch_params(root, s, limit - rows.size())](Connection& db) {
          return read_rows<RawLogRow>(db, fmt::format("{} WHERE {} ORDER BY time, hash LIMIT ?6", kSelect, kAfter),
                                      params, read_row);
        });
    if (!raw) return err(std::move(raw).error());
    for (auto& row : *raw) rows.push_back(std::move(row));
  }
  return decode_rows<LogEntry>(rows, decode_signed);
}

// Counts what log_after would return for the same arguments, so entries never goes above limit; a
// count equal to limit means that many or more. The inner LIMIT makes SQLite stop there instead of
// counting the rest of the log.
PersistenceResult<PersistenceBackend::LogCount> SqlitePersistence::count_log_after(
    const Hash& root, const std::optional<LogPlace>& after, std::size_t limit) {
  LogCount count;
  for (const Stretch& s : stretches_after(after)) {
    if (count.entries >= limit) break;
    auto counted = run_job<std::int64_t>(
        connection_, runner_,
        [params = stretch_params(root, s, limit - count.entries)](Connection& db) -> DbResult<std::int64_t> {
          auto stmt = Statement::prepare(
              db, fmt::format("SELECT count(*) FROM (SELECT 1 FROM _ds_log WHERE {} LIMIT ?6)", kAfter));
          if (!stmt) return err(std::move(stmt).error());
          if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
          // The step is checked for failure but not for a missing row, since count(*) without
          // GROUP BY always gives one.
          if (auto row = stmt->step(); !row) return err(std::move(row).error());
          return stmt->integer(0);
        });
    if (!counted) return err(std::move(counted).error());
    count.entries += static_cast<std::size_t>(*counted);
  }
  // Looks at the root's whole log, whatever after and limit say: it tells whether the root has any
  // entry with a time stored negative, with or without prev.
  auto late = run_job<std::int64_t>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(root)}](Connection& db) -> DbResult<std::int64_t> {
        auto stmt = Statement::prepare(db, "SELECT EXISTS (SELECT 1 FROM _ds_log WHERE root = ?1 AND time < 0)");
        if (!stmt) return err(std::move(stmt).error());
        if (auto b = stmt->bind_all(params); !b) return err(std::move(b).error());
        if (auto row = stmt->step(); !row) return err(std::move(row).error());
        return stmt->integer(0);
      });
  if (!late) return err(std::move(late).error());
  count.late = *late != 0;
  return count;
}

// Walks the same ranges in the same order as log_after but reads just time and hash, so the CBOR
// and signatures of long logs aren't loaded. The places match the entries log_after gives for the
// same arguments.
PersistenceResult<std::vector<LogPlace>> SqlitePersistence::log_places_after(const Hash& root,
                                                                           const std::optional<LogPlace>& after,
                                                                           std::size_t limit) {
  using RawPlace = std::pair<std::int64_t, Bytes>;
  std::vector<RawPlace> rows;
  for (const Stretch& s : stretches_after(after)) {
    if (rows.size() >= limit) break;
    auto raw = run_job<std::vector<RawPlace>>(
        connection_, runner_, [params = stretch_params(root, s, limit - rows.size())](Connection& db) {
          return read_rows<RawPlace>(
              db, fmt::format("SELECT time, hash FROM _ds_log WHERE {} ORDER BY time, hash LIMIT ?6", kAfter), params,
              [](const Statement& st) -> DbResult<RawPlace> {
                auto time = st.integer(0);
                if (!time) return err(std::move(time).error());
                auto hash = st.blob(1);
                if (!hash) return err(std::move(hash).error());
                return RawPlace{*time, std::move(hash).value()};
              });
        });
    if (!raw) return err(std::move(raw).error());
    for (auto& row : *raw) rows.push_back(std::move(row));
  }
  return decode_rows<LogPlace>(rows, [](const RawPlace& r) -> Result<LogPlace, std::string> {
    auto hash = hash_from_blob(r.second);
    if (!hash) return err(std::move(hash).error());
    return LogPlace{r.first, *hash};
  });
}

// Removes a root's log and then its kept states. If the first delete fails, the states stay along
// with the log they came from.
PersistenceResult<std::monostate> SqlitePersistence::delete_log(const Hash& root) {
  auto done = run_job<std::monostate>(
      connection_, runner_,
      [params = std::vector<SqlParam>{blob_param(root)}, index = held_](Connection& db) -> DbResult<std::monostate> {
        auto removed = execute(db, "DELETE FROM _ds_log WHERE root = ?1", params);
        if (!removed) return removed;
        // The count must be read before the next execute, which replaces it. A root without log
        // rows leaves the index alone, but its kept states are still deleted below.
        if (sqlite3_changes(db.db()) > 0) index->log_deleted(committed(db));
        return execute(db, "DELETE FROM _ds_kept_states WHERE root = ?1", params);
      });
  wrote();
  return done;
}

}  // namespace velk::document::sqlite
