// Whole-file reads, atomic replacement and moving a bad file aside: the one
// way the core reads and rewrites its files (settings, app records,
// identities and requests). These files hold private keys, the host seed and
// the app denials. A read only reads: it never creates or changes a file, so
// a file the core may read but not write still loads. A rewrite writes a
// temporary sibling that it creates itself, owner-only (0600), syncs it and
// renames it over the target; a file that cannot be used is moved aside
// instead of being overwritten.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The file operations every read and rewrite goes through. The runtime
// passes its replaceable platform hooks, so a host that replaces them holds
// every file of the core; on their own the stores use the POSIX set.
struct velk_file_ops {
  // Opens an existing regular file for reading; never creates one. -1 on
  // failure, with errno ENOENT when there is no such file.
  int (*open)(const char* path);
  // Creates a new file for writing, owner-only; -1 when the name is taken,
  // by a symbolic link too, so nothing planted there is written through.
  int (*create)(const char* path);
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*sync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*remove)(const char* path);
};

// open(2) read-only (non-blocking, refusing anything but a regular file, so
// a FIFO in a file's place cannot stall the core); open(2) with O_CREAT |
// O_EXCL | O_NOFOLLOW and mode 0600; read(2), write(2), and so on.
const velk_file_ops& velk_posix_file_ops();

enum class velk_file_read {
  ok,         // bytes holds the whole file
  missing,    // no such file
  empty,      // the file has no bytes
  too_large,  // larger than the limit; size holds its size
  failed,     // cannot be opened or read
};

// Reads at most `limit` bytes; a larger file gives too_large. Only reads:
// a missing file stays missing.
velk_file_read velk_read_whole_file(const std::string& path, size_t limit,
                                    std::vector<uint8_t>& bytes, uint64_t& size,
                                    const velk_file_ops& ops = velk_posix_file_ops());

// Removes a stale `path`.tmp, creates it anew (exclusively, mode 0600),
// writes and syncs it, renames it over `path` and syncs the folder. 0; -1
// when the temporary file cannot be created (the folder is read-only, or
// something took the name between the removal and the creation); -2 when
// writing or replacing fails (*written, when given, holds the bytes that
// reached the temporary file). The old file stays in place on failure, and
// a temporary file it created is not left behind.
int velk_write_file_atomic(const std::string& path, const uint8_t* bytes, size_t length,
                           size_t* written = nullptr,
                           const velk_file_ops& ops = velk_posix_file_ops());

// Renames the file to `path`.bad, or `path`.bad.N (N = 1, 2, ...) when that
// holds an earlier bad copy, which is never replaced. The new name, or empty
// on failure (the file then stays where it was).
std::string velk_move_aside(const std::string& path,
                            const velk_file_ops& ops = velk_posix_file_ops());
