#include "durable_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace velk::keyslots::detail {
namespace {

std::optional<SystemError> sync_directory(const std::filesystem::path& dir) {
  int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError::from_errno(errno);
  int rc = fsync(fd);
  int e = errno;
  close(fd);
  if (rc != 0) return SystemError::from_errno(e);
  return std::nullopt;
}

}  // namespace

std::optional<SystemError> write_all(int fd, std::span<const std::byte> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError::from_errno(errno);
    }
    if (n == 0) return SystemError::custom(EIO, "failed to write whole buffer");
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<WriteFailure> durable_replace(const std::filesystem::path& target,
                                            const std::filesystem::path& tmp,
                                            std::span<const std::byte> data) {
  // Created 0600 from the start, so the content is never readable by others,
  // not even between creation and the mode change.
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return WriteFailure{tmp, SystemError::from_errno(errno)};
  std::optional<SystemError> failed = write_all(fd, data);
  // Flushed before the rename: otherwise a crash can leave the new name
  // pointing at an empty file, and a lost keyslots.cbor loses every byte
  // encrypted under the vault.
  if (!failed && fsync(fd) != 0) failed = SystemError::from_errno(errno);
  if (close(fd) != 0 && !failed) failed = SystemError::from_errno(errno);
  if (failed) return WriteFailure{tmp, *failed};
  (void)chmod(tmp.c_str(), 0600);  // a leftover temporary file may have kept other bits
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    return WriteFailure{target, SystemError::from_errno(errno)};
  }
  if (auto e = sync_directory(target.parent_path())) return WriteFailure{target, *e};
  return std::nullopt;
}

}  // namespace velk::keyslots::detail
