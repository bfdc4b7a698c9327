// Replacing a small vault file so that a reader never sees it half written
// and a crash never loses it: temporary sibling, flushed, renamed over the
// target, directory flushed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "velk/base/result.h"
#include "velk/keyslots/errors.h"

namespace velk::keyslots {

// `path` with the extension of its file name replaced by "tmp" (or ".tmp"
// appended when the name has none): app-credential.cbor -> app-credential.tmp.
std::filesystem::path atomic_temp_path(const std::filesystem::path& path);

// Writes `data` to atomic_temp_path(path) (mode 0600), flushes it, renames it
// over `path` and flushes the directory. Failures before the rename name the
// temporary path; the rename and the directory flush name `path`.
Result<void, AppSecretsError> atomic_write(const std::filesystem::path& path,
                                           std::span<const std::byte> data);

}  // namespace velk::keyslots
