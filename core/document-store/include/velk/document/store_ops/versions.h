// Rebuilding the history of one document from its edit log alone; for the
// debugging views. Reads the log, writes nothing.
#pragma once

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

}  // namespace velk::document
