#include "velk/core/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace {

// The folders this process holds, by device and inode, each with the open
// lock file that keeps its lock. Never closed: the lock lasts the process.
struct held_folder {
  dev_t device;
  ino_t inode;
  int fd;
};

std::mutex g_held_mutex;
std::vector<held_folder> g_held;

std::string folder_name() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string(".") : cwd.string();
}

// The process id the holder wrote, when it reads as one.
std::string holder_of(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string pid(text, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return {};
  return pid;
}

}  // namespace

bool velk_state_folder_lock(std::string* refusal) {
  struct stat folder{};
  if (::stat(".", &folder) != 0) {
    *refusal = "velk-core: cannot read the state folder " + folder_name() + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(g_held_mutex);
  for (const held_folder& h : g_held) {
    if (h.device == folder.st_dev && h.inode == folder.st_ino) return true;
  }
  int fd = ::open(kVelkStateLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *refusal = "velk-core: cannot open " + folder_name() + "/" + kVelkStateLockFile + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    std::string holder = holder_of(fd);
    ::close(fd);
    if (error != EWOULDBLOCK) {
      *refusal = "velk-core: cannot lock the state folder " + folder_name() + ": " + std::strerror(error);
    } else {
      *refusal = "velk-core: the state folder " + folder_name() + " is in use by " +
                 (holder.empty() ? std::string("another process") : "process " + holder) +
                 "; only one core may use a state folder at a time";
    }
    return false;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; a refused core then names no process.
  }
  g_held.push_back({folder.st_dev, folder.st_ino, fd});
  return true;
}
