// The dashboard's reads of rendered.db. Each read takes the connection's
// lock for one statement, collects the raw rows and releases the lock
// before any JSON is parsed. Database trouble reads as "nothing there".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/dashboard/core_call.h"
#include "velk/document/store.h"
#include "velk/document/render_sqlite/rendered_connection.h"

namespace velk::dashboard {

using RenderedDb = std::shared_ptr<document::RenderedConnection>;

// (hash, content) of "SELECT hash, content FROM {table}": rows whose hash is
// not a BLOB or whose content is not UTF-8 text are skipped; a failing step
// ends the list. `table` is one of the dashboard's own table names.
std::vector<std::pair<Bytes, std::string>> row_json(sqlite3* db, std::string_view table);

// Every request document, in table order, with byte strings as hex texts.
std::vector<std::pair<Bytes, cbor::Value>> read_requests(const RenderedDb& rendered);

// The content of the identity row whose hash is `uid`.
std::optional<std::string> read_identity_content(const RenderedDb& rendered, const Bytes& uid);

// The local identity the identity row whose hash is `uid` is kept under:
// `uid` itself for this device's own identities, the identity that pulled
// it for a contact's.
std::optional<Bytes> read_identity_luid(const RenderedDb& rendered, const Bytes& uid);

// A cheap stamp of the identity, contact and request tables (row counts,
// content sizes, latest update): it changes when a row of them does.
std::string mirrored_rows_stamp(const RenderedDb& rendered);

struct TemporalRow {
  std::string row;
  std::optional<std::int64_t> removed_at;
  std::optional<Bytes> removed_by;
};
// The history rows of `doc_hash` in the temporal table `table` (already an
// quoted SQL identifier), oldest first; nothing on any failure.
std::optional<std::vector<TemporalRow>> read_temporal(const RenderedDb& rendered, const std::string& table,
                                                      const Bytes& doc_hash);

struct SignerRow {
  std::string row;  // the signer item's JSON
  // Set on an archived row: the time of the edit that removed the signer
  // (or replaced the item); from then on it no longer speaks for the
  // identity.
  std::optional<std::int64_t> removed_at;
};
// Every signer row of the identity, current and removed, in table order.
std::vector<SignerRow> read_signers(const RenderedDb& rendered, const Bytes& uid);

// The identity's signer ids (hex) as its document's history has them:
// current, and removed (listed once, not current).
struct SignerHistory {
  std::set<std::string> current;
  std::set<std::string> removed;
};
// With `store` holding the identity's log, both come from the log alone (the
// rendered rows may lag it, a render having failed): current what its replay
// lists at the end, removed every other signer some entry of the log lists,
// one the log rule passed over too (a device that took such an entry before
// it heard of the removal held it, and its core may still hold it; the push
// takes it out of the core and the mirror never writes it back). Otherwise,
// or when that log could not be read, from the rendered rows: current with
// a current row, removed with archived rows only (a signer renamed keeps a
// current row beside its archived one).
SignerHistory read_signer_history(const RenderedDb& rendered, const Bytes& uid,
                                  const document::DocumentStore* store = nullptr);

}  // namespace velk::dashboard
