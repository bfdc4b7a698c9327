// Reads a whole file; the app credential and the key-slot file reader differ
// only in how they report a failure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "velk/base/result.h"

namespace velk::keyslots::detail {

// The file's bytes, or the errno of the open or read that failed (reads a
// signal interrupted are repeated).
Result<std::vector<std::byte>, int> read_whole_file(const std::filesystem::path& path);

}  // namespace velk::keyslots::detail
