// Positional `$` segments: replacing each by the index of the array element
// that the edit filter matched.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/document/editing/filter.h"
#include "velk/document/editing/update.h"
#include "velk/document/errors.h"

namespace velk::document {

// The concrete update, or nullopt when no path holds a positional segment
// (the caller keeps its own update; nothing is copied). Fails with
// FilterError::Invalid on the first unresolvable path.
Result<std::optional<Update>, FilterError> resolve_update(const Update& update,
                                                          std::span<const PositionalMatch> matches);

// One path with its (at most one, not leading) `$` replaced.
Result<std::string, FilterError> resolve_positional_path(std::string_view path,
                                                         std::span<const PositionalMatch> matches);

}  // namespace velk::document
