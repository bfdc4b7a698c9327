/*
 * Reads, replaces and sets aside whole files through a table of file operations, with the POSIX
 * calls as the ready-made table. Reading tells missing, empty, oversized and failed files apart.
 * Writing fills a temporary file beside the target and renames it over the target only once it is
 * synced and closed, so an earlier failure leaves the old content under its name.
 */
#include "velk/core/identity/store_files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Loops because a write may take only part of the buffer; done counts what was taken even on
// failure. A result of 0 counts as failure, since retrying it might never end.
bool write_all(const velk_file_ops& ops, int fd, const uint8_t* bytes, size_t length,
               size_t& done) {
  done = 0;
  while (done < length) {
    errno = 0;  // a hook may fail without setting it
    ssize_t n = ops.write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

int posix_open(const char* path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the check below then turns
  // away whatever is not a regular file.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // Chosen before close, which may change errno.
    int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int posix_create(const char* path) {
  // O_EXCL fails on an existing name, so a leftover has to be removed first.
  return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Whether a name holds an earlier copy: anything there but an empty file
// (a folder, a file that cannot be read). An empty file holds nothing to
// keep and is freed for the rename.
bool holds_content(const std::string& path, const velk_file_ops& ops) {
  errno = 0;
  int fd = ops.open(path.c_str());
  if (fd < 0) return errno != ENOENT;
  off_t end = ops.lseek(fd, 0, SEEK_END);
  ops.close(fd);
  if (end != 0) return true;
  ops.remove(path.c_str());
  return false;
}

// The folder is not one of the hooked operations: it is synced directly so
// the rename itself reaches the disk before the change is reported.
void sync_folder(const std::string& path) {
  Fd dir(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace

const velk_file_ops& velk_posix_file_ops() {
  static const velk_file_ops ops{posix_open, posix_create, ::read,   ::write, ::lseek,
                                 ::fsync,    ::close,      ::rename, ::unlink};
  return ops;
}

velk_file_read velk_read_whole_file(const std::string& path, size_t limit,
                                    std::vector<uint8_t>& bytes, uint64_t& size,
                                    const velk_file_ops& ops) {
  bytes.clear();
  size = 0;
  errno = 0;
  int fd = ops.open(path.c_str());
  if (fd < 0) return errno == ENOENT ? velk_file_read::missing : velk_file_read::failed;
  off_t end = ops.lseek(fd, 0, SEEK_END);
  if (end < 0 || ops.lseek(fd, 0, SEEK_SET) != 0) {
    ops.close(fd);
    return velk_file_read::failed;
  }
  size = static_cast<uint64_t>(end);
  velk_file_read result = velk_file_read::ok;
  if (size == 0) {
    result = velk_file_read::empty;
  } else if (size > limit) {
    // size still tells the real length, while bytes stays empty.
    result = velk_file_read::too_large;
  } else {
    bytes.resize(size);
    size_t done = 0;
    while (done < size) {
      ssize_t n = ops.read(fd, bytes.data() + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != size) {
      // A read that ends early leaves the bytes it got beside the failed result.
      bytes.resize(done);
      result = velk_file_read::failed;
    }
  }
  ops.close(fd);
  return result;
}

int velk_write_file_atomic(const std::string& path, const uint8_t* bytes, size_t length,
                           size_t* written, const velk_file_ops& ops) {
  std::string temp = path + ".tmp";
  ops.remove(temp.c_str());  // left by a crash
  int fd = ops.create(temp.c_str());
  if (fd < 0) return -1;
  size_t done = 0;
  bool ok = write_all(ops, fd, bytes, length, done) && ops.sync(fd) == 0;
  // close runs even after a failed write or sync, and its own failure counts too.
  ok = ops.close(fd) == 0 && ok;
  if (written) *written = done;
  if (!ok || ops.rename(temp.c_str(), path.c_str()) != 0) {
    ops.remove(temp.c_str());
    return -2;
  }
  sync_folder(path);
  return 0;
}

std::string velk_move_aside(const std::string& path, const velk_file_ops& ops) {
  std::string target = path + ".bad";
  // Tries .bad, then .bad.1 up to .bad.999; if the last is taken too, the check below returns an
  // empty name and the file stays where it is.
  for (int n = 1; holds_content(target, ops) && n < 1000; ++n) target = path + ".bad." + std::to_string(n);
  if (holds_content(target, ops) || ops.rename(path.c_str(), target.c_str()) != 0) return {};
  return target;
}
