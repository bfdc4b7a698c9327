// Platform hooks: process-wide pointers written at start-up, read by every
// core call that needs memory, log output, randomness or files.
#include "velk/core/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "velk/core/clock.h"
#include "velk/core/identity/store_files.h"

namespace {

// Plain pointers without a lock, so they have to be set before other threads use the core. What a
// null one means differs: the allocation wrappers call theirs unchecked and need it set first,
// output is silently dropped, and a request for random bytes aborts.
velk_malloc_fn g_malloc = nullptr;
velk_realloc_fn g_realloc = nullptr;
velk_free_fn g_free = nullptr;
velk_printf_fn g_printf = nullptr;
velk_random_fn g_random = nullptr;

// A null member means that the operation is not installed; its velk_fs_ wrapper then reports
// through fs_missing instead of calling it.
struct fs_hooks {
  velk_fs_open_fn open = nullptr;
  velk_fs_create_fn create = nullptr;
  velk_fs_read_fn read = nullptr;
  velk_fs_write_fn write = nullptr;
  velk_fs_lseek_fn lseek = nullptr;
  velk_fs_close_fn close = nullptr;
  velk_fs_rename_fn rename = nullptr;
  velk_fs_remove_fn remove = nullptr;
  velk_fs_sync_fn sync = nullptr;
} g_fs;

// Gives -1, as a failed POSIX file call does, so callers need no separate check for a missing
// hook. errno is not set here.
int fs_missing() {
  velk_log("velk_fs not initialised properly");
  return -1;
}

// Reads /dev/urandom completely; used only where getrandom(2) is missing.
int urandom_fill(uint8_t* out, size_t length) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::read(fd, out + done, length - done);
    // A signal that arrives before any byte was read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // End of file counts as a failure too: with n == 0 done would not advance and the loop would
    // never end.
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return 0;
}

// For example, the text a, line feed, b, line feed comes back as a\nb with the inner break spelled
// out as two characters and only the final one still real.
std::string log_line(std::string_view message) {
  // A message's own line end (a format ending in "\n\r") is the core's;
  // any control character before it came with what a line names, a peer's
  // text among it, and is written as an escape, so it cannot start a line
  // of its own (one that a reader of the output could take for another).
  size_t end = message.size();
  while (end > 0 && (message[end - 1] == '\n' || message[end - 1] == '\r')) --end;
  std::string line;
  line.reserve(message.size());
  for (size_t i = 0; i < end; ++i) {
    // Through unsigned char, bytes from 0x80 up pass the test below and UTF-8 text stays readable;
    // as a signed char they would be negative and end up escaped.
    const auto c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c != 0x7F) {
      line += static_cast<char>(c);
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if (c == '\t') {
      line += "\\t";
    } else {
      // Room for the backslash, the x, two hex digits and the NUL: byte 0x1b becomes \x1b.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      line += escaped;
    }
  }
  line.append(message.substr(end));
  return line;
}

}  // namespace

void velk_platform_set_malloc(velk_malloc_fn hook) { g_malloc = hook; }
void velk_platform_set_realloc(velk_realloc_fn hook) { g_realloc = hook; }
void velk_platform_set_free(velk_free_fn hook) { g_free = hook; }
void* velk_platform_malloc(size_t size) { return g_malloc(size); }
void* velk_platform_realloc(void* ptr, size_t size) { return g_realloc(ptr, size); }
void velk_platform_free(void* ptr) { g_free(ptr); }

void velk_platform_set_printf(velk_printf_fn hook) { g_printf = hook; }

// Passes the text on without the escaping that velk_log applies, and returns 0 when no hook is
// installed.
int velk_platform_printf(const char* format, ...) {
  if (g_printf == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int n = g_printf(format, args);
  va_end(args);
  return n;
}

void velk_log(const char* format, ...) {
  if (g_printf == nullptr) return;
  // The line and its break go out in one piece: the program around the
  // core writes to the same output, and a piece of its own landing between
  // them would break both lines.
  va_list args;
  va_start(args, format);
  // A va_list is used up by the call that reads it, and the arguments are needed twice: once to
  // measure and once to format.
  va_list measure;
  va_copy(measure, args);
  // With a null buffer of size 0 vsnprintf only counts. A negative result is a formatting error,
  // and nothing is logged then.
  int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length >= 0) {
    // One byte more than the text, for the NUL that vsnprintf writes; pop_back drops it again so
    // that log_line does not see it as a control character.
    std::string message(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(message.data(), message.size(), format, args);
    message.pop_back();
    std::string line = log_line(message);
    line += '\n';
    // The finished line goes in as an argument, not as the format, since a percent sign in the
    // message would otherwise be read as a conversion.
    velk_platform_printf("%s", line.c_str());
  }
  va_end(args);
}


void velk_platform_set_random_source(velk_random_fn hook) { g_random = hook; }

// Ends the process rather than returning an error, so a caller that ignores the result cannot go
// on with an unfilled buffer. The messages use printf directly and so do not depend on the output
// hook being set.
int velk_platform_fill_random(void* /*ignored*/, void* buffer, size_t length) {
  if (g_random == nullptr) {
    printf("velk_platform_fill_random: no secure random source installed\n");
    abort();
  }
  if (g_random(buffer, length) != 0) {
    printf("velk_platform_fill_random: the OS random source failed\n");
    abort();
  }
  return 0;
}

uint64_t velk_platform_random_u64() {
  uint64_t value = 0;
  velk_platform_fill_random(nullptr, &value, sizeof value);
  return value;
}

int velk_getrandom_source(void* buffer, size_t length) {
  auto* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    // getrandom may deliver fewer bytes than asked for, hence the loop: if 256 of 300 arrive, the
    // next round asks for 44 at offset 256.
    ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel lacks the call; the fallback fills only the part still open.
      if (errno == ENOSYS) return urandom_fill(out + done, length - done);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void velk_fs_set_open(velk_fs_open_fn hook) { g_fs.open = hook; }
void velk_fs_set_create(velk_fs_create_fn hook) { g_fs.create = hook; }
void velk_fs_set_read(velk_fs_read_fn hook) { g_fs.read = hook; }
void velk_fs_set_write(velk_fs_write_fn hook) { g_fs.write = hook; }
void velk_fs_set_lseek(velk_fs_lseek_fn hook) { g_fs.lseek = hook; }
void velk_fs_set_close(velk_fs_close_fn hook) { g_fs.close = hook; }
void velk_fs_set_rename(velk_fs_rename_fn hook) { g_fs.rename = hook; }
void velk_fs_set_remove(velk_fs_remove_fn hook) { g_fs.remove = hook; }
void velk_fs_set_sync(velk_fs_sync_fn hook) { g_fs.sync = hook; }

// These wrappers test their hook on each call, so a hook can be installed after the core is
// running code that reaches them; until then the result is -1.
int velk_fs_open(const char* path) { return g_fs.open ? g_fs.open(path) : fs_missing(); }
int velk_fs_create(const char* path) { return g_fs.create ? g_fs.create(path) : fs_missing(); }
ssize_t velk_fs_read(int fd, void* buffer, size_t length) {
  return g_fs.read ? g_fs.read(fd, buffer, length) : fs_missing();
}
ssize_t velk_fs_write(int fd, const void* buffer, size_t length) {
  return g_fs.write ? g_fs.write(fd, buffer, length) : fs_missing();
}
off_t velk_fs_lseek(int fd, off_t offset, int whence) {
  return g_fs.lseek ? g_fs.lseek(fd, offset, whence) : fs_missing();
}
int velk_fs_close(int fd) { return g_fs.close ? g_fs.close(fd) : fs_missing(); }
int velk_fs_rename(const char* from, const char* to) {
  return g_fs.rename ? g_fs.rename(from, to) : fs_missing();
}
int velk_fs_remove(const char* path) { return g_fs.remove ? g_fs.remove(path) : fs_missing(); }
int velk_fs_sync(int fd) { return g_fs.sync ? g_fs.sync(fd) : fs_missing(); }

// Opening and creating go through velk_posix_file_ops, so how a file is opened is decided there;
// the other defaults call the C library directly.
int velk_fs_posix_open(const char* path) { return velk_posix_file_ops().open(path); }
int velk_fs_posix_create(const char* path) { return velk_posix_file_ops().create(path); }
ssize_t velk_fs_posix_read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
ssize_t velk_fs_posix_write(int fd, const void* buffer, size_t length) {
  return ::write(fd, buffer, length);
}
off_t velk_fs_posix_lseek(int fd, off_t offset, int whence) { return ::lseek(fd, offset, whence); }
int velk_fs_posix_close(int fd) { return ::close(fd); }
int velk_fs_posix_rename(const char* from, const char* to) { return ::rename(from, to); }
// The C library's remove also deletes an empty directory, not just files.
int velk_fs_posix_remove(const char* path) { return ::remove(path); }
int velk_fs_posix_sync(int fd) { return ::fsync(fd); }

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. Just EBADF means
// closed; another error does not count as that.
bool descriptor_closed(int fd) { return fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// One line on standard error, or on standard output when that is closed
// too; with both closed there is nowhere left to say it.
void say_descriptor_left_closed(int fd, const char* null_device, int error) {
  char line[512];
  int n = std::snprintf(line, sizeof line,
                        "velk: cannot open %s for closed descriptor %d (%s); stopping, since a file opened "
                        "later would take its place\n",
                        null_device, fd, std::strerror(error));
  if (n < 0) return;
  // snprintf returns the length it wanted, not what fitted: for a text of 600 bytes it says 600
  // while line holds 511 and the NUL, so the count is cut to 511.
  size_t length = std::min(static_cast<size_t>(n), sizeof line - 1);
  for (int out : {2, 1}) {
    if (descriptor_closed(out)) continue;
    // Written straight to the descriptor, without stdio or the output hook. A failed write moves
    // on to standard output.
    if (::write(out, line, length) >= 0) return;
  }
}

}  // namespace

// Has to run before the process opens files or sockets of its own: open hands out the lowest free
// number, so with descriptor 1 closed the next file would become standard output and receive
// whatever is printed. Going upwards from 0 makes the null device land on the gap being filled.
// False means that a gap remains.
bool velk_platform_fill_standard_descriptors_with(const char* null_device) {
  for (int fd = 0; fd <= 2; ++fd) {
    // Descriptors that are open keep what they point to, such as a redirection set up by the
    // shell.
    if (!descriptor_closed(fd)) continue;
    // The lowest free descriptor: this one, since those below are open.
    int opened = ::open(null_device, O_RDWR);
    if (opened < 0) {
      say_descriptor_left_closed(fd, null_device, errno);
      return false;
    }
    // Should the null device get another number after all, it is copied onto the wanted one and
    // the spare is closed.
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return true;
}

bool velk_platform_fill_standard_descriptors() { return velk_platform_fill_standard_descriptors_with("/dev/null"); }

// Meant to come before other use of the core, since the allocation wrappers need their hooks. It
// overwrites whatever was installed, so a program with hooks of its own sets them after this call.
void velk_platform_install_defaults() {
  velk_platform_set_malloc(malloc);
  velk_platform_set_realloc(realloc);
  velk_platform_set_free(free);
  velk_platform_set_random_source(velk_getrandom_source);
  velk_platform_set_printf(vprintf);
  velk_fs_set_open(velk_fs_posix_open);
  velk_fs_set_create(velk_fs_posix_create);
  velk_fs_set_read(velk_fs_posix_read);
  velk_fs_set_write(velk_fs_posix_write);
  velk_fs_set_lseek(velk_fs_posix_lseek);
  velk_fs_set_close(velk_fs_posix_close);
  velk_fs_set_rename(velk_fs_posix_rename);
  velk_fs_set_remove(velk_fs_posix_remove);
  velk_fs_set_sync(velk_fs_posix_sync);
  velk_clock_use_system();
}
