// The write-flush-rename-flush sequence shared by atomic_write and the
// key-slot file writer, which differ only in their temporary name and error type.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>

#include "velk/keyslots/errors.h"

namespace velk::keyslots::detail {

struct WriteFailure {
  std::filesystem::path path;  // the temporary path, or the target for rename and dir flush
  SystemError error;
};

// Creates or truncates `tmp` with mode 0600, writes all of `data`, fsyncs
// and closes it, renames it over `target`, then fsyncs the directory so the
// rename itself survives a crash. Nothing when all went well.
std::optional<WriteFailure> durable_replace(const std::filesystem::path& target,
                                            const std::filesystem::path& tmp,
                                            std::span<const std::byte> data);

// Writes all of `data` to `fd`: repeats writes a signal interrupted,
// continues short writes; 0 or an errno (a write storing nothing fails with
// "failed to write whole buffer").
std::optional<SystemError> write_all(int fd, std::span<const std::byte> data);

}  // namespace velk::keyslots::detail
