/*
 * Turns peer changes into signals for the page, starts a push after a pull that stored something,
 * and collects the root hashes to pull for an identity. The collection reads three tables of
 * hashes and the JSON in `pullRoots` under one timed lock on the rendered database, then converts
 * the raw bytes to hashes once the lock is released. Each source adds its rows completely or not
 * at all, so a failing one leaves the others' results standing.
 */
#include "velk/dashboard/sync_hooks.h"

#include <sqlite3.h>

#include "velk/dashboard/identity_views.h"

namespace velk::dashboard {

cbor::Value peer_signal_data(const sdk::PeerAddress& peer, bool online) {
  cbor::Map m;
  m.emplace_back(cbor::Value::text("luid"), cbor::Value::bytes(peer.luid));
  m.emplace_back(cbor::Value::text("ruid"), cbor::Value::bytes(peer.ruid));
  m.emplace_back(cbor::Value::text("rhid"), cbor::Value::bytes(peer.rhid));
  m.emplace_back(cbor::Value::text("rsid"), cbor::Value::bytes(peer.rsid));
  m.emplace_back(cbor::Value::text("protocol"), cbor::Value::text(peer.protocol));
  m.emplace_back(cbor::Value::text("online"), cbor::Value::boolean(online));
  return cbor::Value::map(std::move(m));
}

void on_peer_online(const app_base::SignalBus& bus, const sdk::PeerAddress& peer) {
  bus.emit("peer.online", {peer_signal_data(peer, true)});
}

void on_peer_offline(const app_base::SignalBus& bus, const sdk::PeerAddress& peer) {
  bus.emit("peer.offline", {peer_signal_data(peer, false)});
}

// A pull that stored nothing triggers no push, and an empty `push` is allowed.
void after_pull(const std::function<void()>& push, bool stored) {
  if (stored && push) push();
}

namespace {

struct HookStatement {
  sqlite3_stmt* stmt = nullptr;
  // Finalizing a null statement does nothing, so the early returns after a failed prepare need no
  // special case.
  ~HookStatement() { sqlite3_finalize(stmt); }
};

// Every row's hash of one table, or nothing when any part fails.
void append_table_hashes(sqlite3* db, const char* table, std::vector<Bytes>& out) {
  HookStatement st;
  // A table name can't be a bound parameter, so it is joined into the text; `roots_for` passes
  // fixed names.
  const std::string sql = std::string("SELECT hash FROM ") + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st.stmt, nullptr) != SQLITE_OK) return;
  std::vector<Bytes> rows;
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    // An error or a value that isn't a blob drops the whole table: `rows` reaches `out` only after
    // SQLITE_DONE.
    if (rc != SQLITE_ROW || sqlite3_column_type(st.stmt, 0) != SQLITE_BLOB) return;
    // SQLite's pointer is good only until the next step, so the bytes are copied into `rows`
    // straight away.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.stmt, 0));
    rows.emplace_back(p, p + sqlite3_column_bytes(st.stmt, 0));
  }
  out.insert(out.end(), rows.begin(), rows.end());
}

void append_pull_roots(sqlite3* db, const std::string& uid_hex, std::vector<Bytes>& out) {
  HookStatement st;
  // `json_each` gives one row per element of `roots`. For content
  // {"uid":{"__buf":"ab"},"roots":[{"__buf":"01"},{"__buf":"02"}]} and uid_hex "ab" the rows are
  // "01" and "02".
  const char* sql =
      "SELECT json_extract(m.value, '$.__buf')\n"
      "FROM pullRoots p, json_each(p.content, '$.roots') m\n"
      "WHERE json_extract(p.content, '$.uid.__buf') = ?1";
  if (sqlite3_prepare_v2(db, sql, -1, &st.stmt, nullptr) != SQLITE_OK) return;
  if (sqlite3_bind_text(st.stmt, 1, uid_hex.c_str(), static_cast<int>(uid_hex.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK) {
    return;
  }
  std::vector<Bytes> rows;
  for (;;) {
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return;
    const int type = sqlite3_column_type(st.stmt, 0);
    // An element without `__buf` yields NULL and is passed over, as is text that doesn't decode as
    // hex; a value of another type abandons the whole query.
    if (type == SQLITE_NULL) continue;
    if (type != SQLITE_TEXT) return;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, 0));
    if (auto bytes = hex_decode(std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(st.stmt, 0))))) {
      rows.push_back(std::move(*bytes));
    }
  }
  out.insert(out.end(), rows.begin(), rows.end());
}

}  // namespace

// Lists the hashes of the three tables first and the identity's pull roots after them, without
// removing duplicates. The result is also empty when the lock isn't gained within `limit`.
std::vector<document::Hash> roots_for(const RenderedDb& rendered, const Bytes& uid,
                                      std::chrono::milliseconds limit) {
  std::vector<Bytes> found;
  {
    // A busy database must not read as "nothing to pull": wait a while for
    // the statement that holds it, which is short.
    auto guard = rendered->try_lock_for(limit);
    if (!guard) return {};
    for (const char* table : {"identity", "contact", "request"}) append_table_hashes(guard->db(), table, found);
    append_pull_roots(guard->db(), hex_encode(uid), found);
  }
  std::vector<document::Hash> roots;
  for (const auto& bytes : found) {
    // Bytes that don't form a valid hash are left out without failing the rest.
    if (auto hash = document::Hash::from_bytes(bytes)) roots.push_back(*hash);
  }
  return roots;
}

}  // namespace velk::dashboard
