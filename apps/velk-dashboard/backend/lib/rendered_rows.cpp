/*
 * Reads the dashboard's rendered SQLite tables into plain values. The readers hold the
 * connection's lock while a statement runs and copy the columns out, so results outlive both. Most
 * of them skip rows of an unexpected column type, while the temporal reader gives up as a whole.
 * The signer history prefers the stored log and uses rendered rows only when that gives no answer.
 */
#include "velk/dashboard/rendered_rows.h"

#include <sqlite3.h>

#include "identity_log_cache.h"
#include "velk/dashboard/identity_views.h"
#include "velk/dashboard/signers_from_log.h"
#include "velk/document/hex.h"

namespace velk::dashboard {

namespace {

// Finalizes the statement when it goes out of scope.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
  bool prepare(sqlite3* db, const std::string& sql) {
    return sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) == SQLITE_OK;
  }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the bytes need not outlive the call.
  bool bind_blob(int index, const Bytes& bytes) {
    return sqlite3_bind_blob(stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) ==
           SQLITE_OK;
  }
};

// SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
// empty bytes.
Bytes column_blob(sqlite3_stmt* stmt, int col) {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
  const int n = sqlite3_column_bytes(stmt, col);
  return p == nullptr ? Bytes{} : Bytes(p, p + n);
}

std::string column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  const int n = sqlite3_column_bytes(stmt, col);
  return p == nullptr ? std::string{} : std::string(p, static_cast<std::size_t>(n));
}

// Checks the shape of the sequences: the lead byte sets the length, and each byte after it must
// look like 10xxxxxx. For E2 82 AC the lead gives 3 and both others pass; E2 82 alone fails, as 3
// bytes would run past the end.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// Does not lock: the caller holds the connection's guard. A statement that cannot be prepared
// gives an empty list, just as an empty table does.
std::vector<std::pair<Bytes, std::string>> row_json(sqlite3* db, std::string_view table) {
  std::vector<std::pair<Bytes, std::string>> rows;
  Statement st;
  if (!st.prepare(db, "SELECT hash, content FROM " + std::string(table))) return rows;
  while (sqlite3_step(st.stmt) == SQLITE_ROW) {
    if (sqlite3_column_type(st.stmt, 0) != SQLITE_BLOB || sqlite3_column_type(st.stmt, 1) != SQLITE_TEXT) continue;
    std::string content = column_text(st.stmt, 1);
    if (!valid_utf8(content)) continue;
    rows.emplace_back(column_blob(st.stmt, 0), std::move(content));
  }
  return rows;
}

// The rows are copied out under the lock and parsed after it is released, so parsing does not hold
// up other users of the connection. Rows whose content does not parse are dropped.
std::vector<std::pair<Bytes, cbor::Value>> read_requests(const RenderedDb& rendered) {
  std::vector<std::pair<Bytes, std::string>> rows;
  {
    auto guard = rendered->lock();
    rows = row_json(guard.db(), "request");
  }
  std::vector<std::pair<Bytes, cbor::Value>> out;
  for (auto& [hash, content] : rows) {
    if (auto value = json_text_to_cbor(content)) out.emplace_back(std::move(hash), std::move(*value));
  }
  return out;
}

// The guard is declared before the statement, so the statement is finalized while the lock is
// still held. A failed query, an absent row and content that is not text all give nullopt.
std::optional<std::string> read_identity_content(const RenderedDb& rendered, const Bytes& uid) {
  auto guard = rendered->lock();
  Statement st;
  if (!st.prepare(guard.db(), "SELECT content FROM identity WHERE hash = ?1") || !st.bind_blob(1, uid)) {
    return std::nullopt;
  }
  if (sqlite3_step(st.stmt) != SQLITE_ROW || sqlite3_column_type(st.stmt, 0) != SQLITE_TEXT) return std::nullopt;
  return column_text(st.stmt, 0);
}

std::optional<Bytes> read_identity_luid(const RenderedDb& rendered, const Bytes& uid) {
  auto guard = rendered->lock();
  Statement st;
  if (!st.prepare(guard.db(), "SELECT luid FROM identity WHERE hash = ?1") || !st.bind_blob(1, uid)) {
    return std::nullopt;
  }
  if (sqlite3_step(st.stmt) != SQLITE_ROW || sqlite3_column_type(st.stmt, 0) != SQLITE_BLOB) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.stmt, 0));
  return Bytes(p, p + sqlite3_column_bytes(st.stmt, 0));
}

// Builds a text to compare with an earlier one, to notice changed tables without reading their
// rows. Two rows of 300 characters together, last updated at 17, give "2,300.0,17,;", an empty
// table gives "0,0.0,,;" and a table that cannot be queried gives "-;". The lock is held across
// the three tables.
std::string mirrored_rows_stamp(const RenderedDb& rendered) {
  std::string stamp;
  auto guard = rendered->lock();
  for (const char* table : {"identity", "contact", "request"}) {
    Statement st;
    const std::string sql =
        std::string("SELECT count(*), total(length(content)), max(updatedAt) FROM ") + table;
    if (!st.prepare(guard.db(), sql.c_str()) || sqlite3_step(st.stmt) != SQLITE_ROW) {
      stamp += "-;";
      continue;
    }
    for (int column = 0; column < 3; ++column) {
      const auto* text = sqlite3_column_text(st.stmt, column);
      stamp += text != nullptr ? reinterpret_cast<const char*>(text) : "";
      stamp += ',';
    }
    stamp += ';';
  }
  return stamp;
}

// An empty vector means the query ran to its end and found nothing; nullopt means it failed. One
// row of an unexpected type fails the whole read, so a caller never takes a partial history for a
// full one.
std::optional<std::vector<TemporalRow>> read_temporal(const RenderedDb& rendered, const std::string& table,
                                                      const Bytes& doc_hash) {
  const std::string sql = "SELECT row, removed_at, removed_by FROM " + table +
                          "\nWHERE doc_hash = ?1\nORDER BY added_at ASC";
  auto guard = rendered->lock();
  Statement st;
  if (!st.prepare(guard.db(), sql) || !st.bind_blob(1, doc_hash)) return std::nullopt;
  std::vector<TemporalRow> rows;
  for (;;) {
    // The code is kept because SQLITE_DONE and an error both end the rows, but only the first
    // makes them complete.
    const int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::nullopt;
    if (sqlite3_column_type(st.stmt, 0) != SQLITE_TEXT) return std::nullopt;
    TemporalRow row{column_text(st.stmt, 0), std::nullopt, std::nullopt};
    switch (sqlite3_column_type(st.stmt, 1)) {
      case SQLITE_NULL: break;
      case SQLITE_INTEGER: row.removed_at = sqlite3_column_int64(st.stmt, 1); break;
      default: return std::nullopt;
    }
    switch (sqlite3_column_type(st.stmt, 2)) {
      case SQLITE_NULL: break;
      case SQLITE_BLOB: row.removed_by = column_blob(st.stmt, 2); break;
      default: return std::nullopt;
    }
    rows.push_back(std::move(row));
  }
}

// A signer may have several rows here, and they come in no promised order. A null removed_at marks
// a row still in force.
std::vector<SignerRow> read_signers(const RenderedDb& rendered, const Bytes& uid) {
  std::vector<SignerRow> rows;
  auto guard = rendered->lock();
  Statement st;
  if (!st.prepare(guard.db(), "SELECT row, removed_at FROM identity_signers WHERE doc_hash = ?1") ||
      !st.bind_blob(1, uid)) {
    return rows;
  }
  while (sqlite3_step(st.stmt) == SQLITE_ROW) {
    if (sqlite3_column_type(st.stmt, 0) != SQLITE_TEXT) continue;
    SignerRow row{column_text(st.stmt, 0), std::nullopt};
    if (sqlite3_column_type(st.stmt, 1) != SQLITE_NULL) row.removed_at = sqlite3_column_int64(st.stmt, 1);
    rows.push_back(std::move(row));
  }
  return rows;
}

SignerHistory read_signer_history(const RenderedDb& rendered, const Bytes& uid,
                                  const document::DocumentStore* store) {
  SignerHistory history;
  const auto root = document::Hash::from_bytes(uid);
  // One read gives both whom the log names and who is current, of one
  // content of it. A log that could not be read is no empty log (every
  // signer would show removed): the rendered rows answer instead.
  std::shared_ptr<const identity_rule::RememberedIdentityLog> answer;
  // The answer also stays null when there is no store, the uid is no valid hash or the store has
  // no log for it; the rendered rows then answer too.
  if (store != nullptr && root) {
    if (auto stored = identity_rule::stored_answer(*store, *root)) answer = std::move(stored).value();
  }
  if (answer) {
    for (const auto& [id, fate] : answer->signers()) {
      if (fate.current) history.current.insert(document::hex_encode(id));
    }
    for (const Bytes& id : answer->removed()) history.removed.insert(document::hex_encode(id));
    return history;
  }
  // Collected apart first, because whether an archived id counts as removed is known only after
  // the last row.
  std::set<std::string> archived;
  for (const SignerRow& signer : read_signers(rendered, uid)) {
    auto value = json_text_to_cbor(signer.row);
    auto id = value && value->is_map() ? cbor_map_text_or_hex(*value, "signerId") : std::nullopt;
    if (id) (signer.removed_at ? archived : history.current).insert(*id);
  }
  // A signer removed and later added again has an archived and a current row; the current one
  // wins. With "ab" in both and "cd" only archived, just "cd" is reported as removed.
  for (const std::string& id : archived) {
    if (!history.current.contains(id)) history.removed.insert(id);
  }
  return history;
}

}  // namespace velk::dashboard
