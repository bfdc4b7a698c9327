// Creating a document on this node: completion of its content, schema and
// parent write-rule checks, signing, its first row and its genesis entry.
#pragma once

#include <string>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/errors.h"
#include "velk/document/hash.h"
#include "velk/document/store.h"

namespace velk::document {

// Returns the content hash, which is the new document's root. Writes the
// document row, then the genesis log entry, then renders; a failure after a
// write leaves that write in place.
Result<Hash, StoreError> add(const DocumentStore& store, const std::string& doc_type,
                             Document content, Bytes luid);

}  // namespace velk::document
