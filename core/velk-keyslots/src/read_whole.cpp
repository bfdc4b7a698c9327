/*
 * Gathers a file's bytes in 4096-byte reads until read returns zero, so short reads are fine and
 * no size is needed beforehand.
 */
#include "read_whole.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velk::keyslots::detail {

Result<std::vector<std::byte>, int> read_whole_file(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  std::vector<std::byte> data;
  std::byte chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      close(fd);
      return err(e);
    }
    if (n == 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  close(fd);
  return data;
}

}  // namespace velk::keyslots::detail
