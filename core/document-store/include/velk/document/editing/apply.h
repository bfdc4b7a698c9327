// Applying a concrete update (no `$` segments left) to a document state.
#pragma once

#include <optional>
#include <string_view>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/document/editing/update.h"
#include "velk/document/errors.h"

namespace velk::document {

// The new state, or nullopt when the update deletes the document. Works on a
// copy: on failure nothing of the update is visible. Operators run in the
// order inc, set, unset, pull, pullAll, push, addToSet.
Result<std::optional<cbor::Value>, OperatorError> apply_update(const cbor::Value& document,
                                                               const Update& update);

// Replaces the first entry with text key `key` in place, else appends it.
void map_set_field(cbor::Map& map, std::string_view key, cbor::Value value);

}  // namespace velk::document
