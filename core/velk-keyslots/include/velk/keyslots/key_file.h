// The key file of a `file` slot (keyslots.key): exactly 32 raw KEK bytes,
// created once with mode 0600 and never rewritten, renamed or deleted.
#pragma once

#include <filesystem>

#include "velk/base/result.h"
#include "velk/keyslots/errors.h"
#include "velk/keyslots/secret_bytes.h"

namespace velk::keyslots {

// The KEK of the key file at `path`: an existing path is only read (a
// leftover key file of an interrupted creation is reused); otherwise 32
// fresh random bytes are written to a new file (exclusive create, 0600).
Result<Key32, KeySlotError> key_file_create(const std::filesystem::path& path);

// The 32 bytes of the key file; Io when it cannot be read, Invalid
// "{path}: key file must be exactly 32 bytes" for any other length.
Result<Key32, KeySlotError> key_file_load(const std::filesystem::path& path);

}  // namespace velk::keyslots
