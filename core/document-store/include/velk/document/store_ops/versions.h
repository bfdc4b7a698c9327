// Rebuilding the history of one document from its edit log alone; for the
// debugging views. Reads the log, writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/persistence.h"
#include "velk/document/store.h"

namespace velk::document {

struct DocumentVersions {
  Document original;                      // decoded from the first entry
  std::vector<LogEntry> edits;            // every later entry, in log order
  std::vector<std::optional<Document>> states;  // original, then after each edit; none = tombstone
};

// None when the log holds nothing for `root`. The first failure ends the
// call; no partial result.
Result<std::optional<DocumentVersions>, StoreError> inspect_versions(const DocumentStore& store,
                                                                    const Hash& root);

// A window of a document's history, newest edit first.
struct EditHistory {
  Document genesis;                              // the document as created
  std::int64_t edit_count = 0;                   // entries after the genesis, before the window
  std::vector<std::optional<Document>> states;   // after each edit in the window; none once deleted
  std::vector<LogEntry> edits;                   // the window's entries; states[i] follows edits[i]
};

// The versions of `root` reversed (the genesis left out), `offset` newest
// edits skipped and at most `limit` kept. Once an edit deletes the
// document, later edits are no longer applied: their states are none too.
// None when the log holds nothing for `root`.
Result<std::optional<EditHistory>, StoreError> replay_edits(const DocumentStore& store,
                                                           const Hash& root, std::uint64_t limit,
                                                           std::uint64_t offset);

}  // namespace velk::document
