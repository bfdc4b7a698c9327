// Rows of _ds_kept_states: a root's state as its log replays to just after
// one of its entries. append_log and delete_log (edit_log.cpp) drop the
// rows their change makes stale. The state is kept as CBOR, in its own key
// order: a replay from it must give what a replay from the genesis gives.
#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "job.h"
#include "rows.h"
#include "velk/cbor/codec.h"
#include "velk/document/cbor.h"
#include "velk/document/sqlite/sqlite_persistence.h"

namespace velk::document::sqlite {
namespace {

struct RawKept {
  std::int64_t time = 0;
  Bytes hash;
  std::int64_t deleted = 0;
  Bytes state;
};

DbResult<RawKept> read_kept(const Statement& s) {
  auto time = s.integer(0);
  if (!time) return err(std::move(time).error());
  auto hash = s.blob(1);
  if (!hash) return err(std::move(hash).error());
  auto deleted = s.integer(2);
  if (!deleted) return err(std::move(deleted).error());
  auto state = s.blob(3);
  if (!state) return err(std::move(state).error());
  return RawKept{*time, std::move(hash).value(), *deleted, std::move(state).value()};
}

}  // namespace

PersistenceResult<std::monostate> SqlitePersistence::keep_state(const KeptState& state) {
  auto encoded = cbor::encode(state.state.value());
  if (!encoded) return err(backend(fmt::format("encode kept state: {}", encoded.error())));
  std::vector<SqlParam> params{blob_param(state.root), state.time, blob_param(state.hash),
                               std::int64_t{state.deleted ? 1 : 0}, std::move(encoded).value()};
  return run_job<std::monostate>(connection_, runner_, [params = std::move(params)](Connection& db) {
    return execute(db,
                   "INSERT OR REPLACE INTO _ds_kept_states (root, time, hash, deleted, state) "
                   "VALUES (?1, ?2, ?3, ?4, ?5)",
                   params);
  });
}

PersistenceResult<std::optional<KeptState>> SqlitePersistence::kept_state_before(const Hash& root,
                                                                                std::int64_t time) {
  // Unsigned order: the times stored negative (2^63 and up) come last.
  auto raw = run_job<std::vector<RawKept>>(
      connection_, runner_, [params = std::vector<SqlParam>{blob_param(root), time}](Connection& db) {
        return read_rows<RawKept>(db,
                                  "SELECT time, hash, deleted, state FROM _ds_kept_states WHERE root = ?1 AND "
                                  "((time < 0) < (?2 < 0) OR ((time < 0) = (?2 < 0) AND time < ?2)) "
                                  "ORDER BY (time < 0) DESC, time DESC, hash DESC LIMIT 1",
                                  params, read_kept);
      });
  if (!raw) return err(std::move(raw).error());
  if (raw->empty()) return std::optional<KeptState>{};
  RawKept& row = raw->front();
  auto hash = hash_from_blob(row.hash);
  if (!hash) return err(backend(std::move(hash).error()));
  auto value = read_cbor(row.state);
  if (!value) return err(backend(fmt::format("kept state: {}", value.error().display())));
  auto state = Document::from_value(std::move(value).value());
  if (!state) return err(backend(fmt::format("kept state: {}", state.error().display())));
  return std::optional<KeptState>(KeptState{root, *hash, row.time, std::move(state).value(), row.deleted != 0});
}

}  // namespace velk::document::sqlite
