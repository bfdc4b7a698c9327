// Whole-file reads, atomic replacement and moving a bad file aside. The store
// files hold private keys: they are created owner-only (0600), replaced by
// writing a temporary sibling, syncing and renaming it over the target, and a
// file that cannot be used is moved aside instead of being overwritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum class velk_file_read {
  ok,         // bytes holds the whole file
  missing,    // no such file
  empty,      // the file has no bytes
  too_large,  // larger than the limit; size holds its size
  failed,     // cannot be opened or read
};

// Reads at most `limit` bytes; a larger file gives too_large.
velk_file_read velk_read_whole_file(const std::string& path, size_t limit,
                                    std::vector<uint8_t>& bytes, uint64_t& size);

// Writes `path`.tmp (mode 0600), syncs it, renames it over `path` and syncs
// the folder. 0; -1 when the temporary file cannot be created; -2 when
// writing or replacing fails (*written, when given, holds the bytes that
// reached the temporary file). The old file stays in place on failure.
int velk_write_file_atomic(const std::string& path, const uint8_t* bytes, size_t length,
                           size_t* written = nullptr);

// Renames the file to `path`.bad, or `path`.bad.N when that exists, so an
// earlier bad copy is never replaced. The new name, or empty on failure.
std::string velk_move_aside(const std::string& path);
