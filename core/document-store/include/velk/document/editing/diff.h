// The difference between a stored document and a submitted whole document,
// as an update of "$set" and "$unset" entries.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/document/editing/update.h"

namespace velk::document {

struct DiffLimits {
  std::size_t max_changes = 3;  // entries one map or array may contribute
  std::size_t max_depth = 10;   // depth at which comparing stops
};

struct ValueDiff {
  std::vector<std::pair<std::string, cbor::Value>> sets;
  std::vector<std::string> deletes;
};

// The paths to set and delete (relative to the values compared), or nullopt
// when `next` must be set as a whole.
std::optional<ValueDiff> diff_values(const cbor::Value& old, const cbor::Value& next,
                                     std::size_t max_changes, std::size_t max_depth,
                                     std::size_t depth);

// The update that turns `stored` into `submitted`, or nullopt when they do
// not differ. A whole-document replacement also unsets the fields that the
// submitted document dropped.
std::optional<Update> diff_update(const cbor::Value& stored, const cbor::Value& submitted,
                                  DiffLimits limits = {});

}  // namespace velk::document
