#include "velk/keyslots/key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "durable_write.h"
#include "velk/keyslots/random.h"

namespace velk::keyslots {

Result<Key32, KeySlotError> key_file_load(const std::filesystem::path& path) {
  auto io = [&](int e) { return err(KeySlotError::io(path, SystemError::from_errno(e))); };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return io(errno);
  // Read one byte past the key size so a longer file is told apart.
  SecretBytes buf(Key32::kSize + 1);
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd, buf.span().data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return io(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got != Key32::kSize) {
    return err(KeySlotError::invalid(path.string() + ": key file must be exactly 32 bytes"));
  }
  return Key32(buf.span().first<Key32::kSize>());
}

Result<Key32, KeySlotError> key_file_create(const std::filesystem::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return key_file_load(path);

  Key32 kek = random_key();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(KeySlotError::io(path, SystemError::from_errno(errno)));
  std::optional<SystemError> failed = detail::write_all(fd, kek.span());
  // The key file is as precious as keyslots.cbor: flushed before the slot
  // that needs it is written (whose directory flush then covers its name).
  if (!failed && fsync(fd) != 0) failed = SystemError::from_errno(errno);
  if (close(fd) != 0 && !failed) failed = SystemError::from_errno(errno);
  if (failed) return err(KeySlotError::io(path, *failed));
  return kek;
}

}  // namespace velk::keyslots
