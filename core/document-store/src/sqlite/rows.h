// Checks shared by the readers of all four tables: stored hashes and
// documents turned back into values after the job.
#pragma once

#include <optional>
#include <string>

#include "velk/base/result.h"
#include "velk/document/document.h"
#include "velk/document/hash.h"

namespace velk::document::sqlite {

// Exactly 32 bytes, else "hash blob wrong length: {len}".
Result<Hash, std::string> hash_from_blob(const Bytes& blob);
Result<std::optional<Hash>, std::string> opt_hash_from_blob(const std::optional<Bytes>& blob);

// A stored JSON text back to a document. `json_prefix` names a JSON failure,
// `map_prefix` a value that is not a map ("doc: " and so on).
Result<Document, std::string> document_from_json(const std::string& text,
                                                 const char* json_prefix,
                                                 const char* map_prefix);

// The JSON text of a document for storing, else "doc to json: {}".
Result<std::string, std::string> document_to_json(const Document& doc);

}  // namespace velk::document::sqlite
