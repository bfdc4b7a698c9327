// Render operations handed to the render handler: the flat form of a state,
// and the insert/archive operations of temporal array fields.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/timestamp_names.h"
#include "velk/document/type_info.h"

namespace velk::document {

// Replace the rendered row of a document with its flat form.
struct Upsert {
  Document doc;  // the flat form
  Hash hash;     // the document's root
  std::string doc_type;
  bool operator==(const Upsert&) const = default;
};

// Remove the rendered row of a document.
struct Delete {
  std::string doc_type;
  Hash hash;
  bool operator==(const Delete&) const = default;
};

// Add one element row to a temporal table.
struct TemporalInsert {
  std::string table;
  cbor::Value row;  // the element plus "hash", "docHash", "addedAt", ["addedBy"]
  bool operator==(const TemporalInsert&) const = default;
};

// Mark the current rows of an element as removed.
struct TemporalArchive {
  std::string table;
  Hash root;
  std::string key_field;
  cbor::Value key;
  std::int64_t removed_at = 0;
  std::optional<Bytes> removed_by;
  bool operator==(const TemporalArchive&) const = default;
};

// Remove everything rendered of a document: its row in every document table
// and, unless `keep_history`, its rows in every temporal table. Heads the
// list that renders a document again in full from ds.db (its history
// included), after a render of it failed. A purged document keeps its
// history: ds.db no longer holds the log to build it again from, and a
// purge leaves the rows it had (rendered rows are never deleted).
struct EraseRendered {
  Hash root;
  bool keep_history = false;
  bool operator==(const EraseRendered&) const = default;
};

// Take a document's history back to just before `from` (0 .. 2^63-1): its
// temporal rows added at or after `from` go, and the removals made at or
// after it are undone, so those rows are current again. Heads the list that
// renders again the part of a document's history that an entry merged into
// its log changed; the rows of earlier times stay as they are.
struct RewindHistory {
  Hash root;
  std::int64_t from = 0;
  bool operator==(const RewindHistory&) const = default;
};

using RenderOp = std::variant<Upsert, Delete, TemporalInsert, TemporalArchive, EraseRendered, RewindHistory>;

// The document an operation writes for; none for a temporal insert whose row
// lacks a 32-byte "docHash" (the renderer refuses it).
std::optional<Hash> root_of(const RenderOp& op);

// At most the bytes a rendered temporal table takes on disk for the row `op`
// inserts, archived later or not: every column it stores (its "key" entry
// again in the key column), its index entries (that key once more), and the
// room its pages leave unfilled. An upper bound, whatever the row's fields.
std::uint64_t stored_bytes_at_most(const TemporalInsert& op);
// At most the bytes a rendered document table takes on disk for the row
// `op` writes (its columns, its key's index entry, unfilled room); the row
// it replaces, if any, is freed.
std::uint64_t stored_bytes_at_most(const Upsert& op);
// At most the bytes `op` adds to a temporal table: the removal it writes
// in the current row of its key, and in that row's index entries.
std::uint64_t stored_bytes_at_most(const TemporalArchive& op);

// The flat form of a state for the rendered tables: the state without the
// log/system entries, then the creation and update times under their names
// (unless omitted), then "luid".
Document render_flat(const Document& state, const TimestampName& created,
                     const TimestampName& updated, std::uint64_t update_time,
                     std::span<const std::uint8_t> local_uid);

// (item key, element) for every map element of an array holding `key`.
std::vector<std::pair<cbor::Value, cbor::Value>> items_by_key(const cbor::Value& value,
                                                               std::string_view key);

// Maps reordered by the canonical encoding of their keys, recursively; used
// to compare elements by content.
cbor::Value canonical_value(const cbor::Value& value);

// Archives of the previous elements that vanished or changed, then inserts of
// the current elements that are new or changed.
Result<std::vector<RenderOp>, PersistenceError> temporal_field_ops(
    const TemporalField& field, const Hash& root, const cbor::Value* previous,
    const cbor::Value* current, std::int64_t time, const std::optional<Bytes>& actor);

// Every character outside A-Z, a-z, 0-9 (a whole UTF-8 character) becomes "_".
std::string sql_identifier(std::string_view name);

}  // namespace velk::document
