// Editing a stored document: every change (update, "$delete", "$restore")
// becomes an edit envelope appended to the document's log before the
// document row, the trash and the rendered tables follow it.
#pragma once

#include <cstdint>
#include <optional>

#include "velk/base/result.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"

namespace velk::document {

struct EditOutcome {
  bool deleted = false;  // the edit made the document a tombstone
  Hash hash;             // the appended envelope's content hash
  bool operator==(const EditOutcome&) const = default;
};

// `filter` must hold an Eq on "hash" naming the document by its root or by
// any entry of its log. `time` (ms since the epoch) defaults to now. Nothing
// is written before the log entry; later failures leave earlier writes.
Result<EditOutcome, StoreError> edit(const DocumentStore& store, EditFilter filter,
                                     const Update& update, Bytes uid,
                                     std::optional<std::uint64_t> time);

}  // namespace velk::document
