/*
 * Turns text specs into app transports and routes connection I/O through a table of functions for
 * each kind. velk_app_transport_add fills the list, velk_app_transports_start runs each enabled
 * entry's setup, and the read, write and close calls then dispatch by transport index, falling
 * back to plain descriptor calls for an index outside the list. The tcp and unix kinds yield a
 * listening descriptor, whereas stdio and inproc have none and raise a flag instead. Their claim
 * functions must run after the start, which resets the transport of every slot. The legacy server
 * opens one TCP listener outside this list.
 */
#include "velk/core/app/app_transports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velk/core/app/app_format.h"
#include "velk/core/app/app_slots.h"
#include "velk/core/core.h"

namespace {

constexpr int kMaxPairs = 4;

velk_app_transport g_transports[kVelkAppTransports];
int g_transport_count = 0;

// Holds the original stdout once fd 1 has been redirected to stderr; -1 means velk_stdio_prepare
// has not succeeded yet.
int g_stdout_copy = -1;
int g_stdio_index = -1;
bool g_stdio_claim = false;

// Both arrays share an index: entry i holds the two ends of one socket pair, the core's end and
// the one given out by velk_inproc_app_fd.
int g_inproc_core[kMaxPairs] = {-1, -1, -1, -1};
int g_inproc_host[kMaxPairs] = {-1, -1, -1, -1};
std::atomic<int> g_inproc_count{0};
int g_inproc_index = -1;
bool g_inproc_ready = false;

int g_legacy_fd = -1;

bool try_set_nonblocking(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set, and others already
  // set would be lost.
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

ssize_t plain_read(int fd, void* buffer, size_t length) { return ::read(fd, buffer, length); }
ssize_t plain_write(int fd, const void* buffer, size_t length) {
  return ::write(fd, buffer, length);
}
ssize_t socket_send(int fd, const void* buffer, size_t length) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
  // by default ends the process.
  return ::send(fd, buffer, length, MSG_NOSIGNAL);
}
int socket_accept(int listen_fd) { return ::accept(listen_fd, nullptr, nullptr); }
int no_accept(int) { return -1; }
void plain_close(int fd) {
  if (fd >= 0) ::close(fd);
}

// A listener setup step failed: report it, drop the socket, fail the setup.
int close_failed(int fd, const char* what) {
  // The message is printed before the close, since close may overwrite the errno that perror
  // reports.
  perror(what);
  ::close(fd);
  return -1;
}

// ---- tcp ----

int tcp_setup(velk_core* core, const char* address) {
  // The number wraps modulo 65536, so 70000 becomes 4464. Text without leading digits gives 0,
  // which is refused along with a literal 0 or 65536.
  unsigned long port = strtoul(address, nullptr, 10) % 65536;
  if (port == 0) {
    printf("TCP transport: invalid port '%s'\n", address);
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("TCP transport socket creation");
    return -1;
  }
  int on = 1;
  // Lets a restarted process bind the port while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!try_set_nonblocking(fd)) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(core->bind_all ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return close_failed(fd, "TCP transport bind");
  }
  if (listen(fd, 1) < 0) return close_failed(fd, "TCP transport listen");
  return fd;
}

// ---- unix ----

int unix_setup(velk_core*, const char* path) {
  if (path[0] == '\0') {
    printf("Unix transport: path required\n");
    return -1;
  }
  // A socket file left by an earlier run would make bind fail with EADDRINUSE, so whatever name
  // exists at the path is removed first.
  unlink(path);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("Unix transport socket creation");
    return -1;
  }
  if (!try_set_nonblocking(fd)) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path longer than sun_path is cut here. The chmod below uses this copy, so it reaches the
  // name that was actually bound.
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    return close_failed(fd, "Unix transport bind");
  }
  // Only the owner may connect. Nobody can connect before listen(), so
  // narrowing the mode here leaves no window (and leaves the umask alone,
  // which an embedding host shares).
  if (chmod(addr.sun_path, 0600) < 0) return close_failed(fd, "Unix transport chmod");
  if (listen(fd, 1) < 0) return close_failed(fd, "Unix transport listen");
  return fd;
}

// ---- stdio ----

int stdio_setup(velk_core*, const char*) {
  if (g_stdout_copy < 0 && velk_stdio_prepare() != 0) return -1;
  int flags = fcntl(0, F_GETFL);
  if (flags < 0) {
    perror("stdio transport: fcntl(F_GETFL)");
    return -1;
  }
  if (fcntl(0, F_SETFL, flags | O_NONBLOCK) < 0) {
    perror("stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  // Frames wait in the slot's queue rather than block the core's thread.
  if (!try_set_nonblocking(g_stdout_copy)) {
    perror("stdio transport: fcntl(F_SETFL)");
    return -1;
  }
  g_stdio_claim = true;
  // Returns -1 even on success because there is no descriptor to accept on; g_stdio_claim is what
  // tells velk_stdio_claim_slot that the setup worked.
  return -1;
}

// The descriptor argument is ignored: input comes from fd 0, while output must go to the saved
// copy because fd 1 now leads to stderr.
ssize_t stdio_read(int, void* buffer, size_t length) { return ::read(0, buffer, length); }
ssize_t stdio_write(int, const void* buffer, size_t length) {
  return ::write(g_stdout_copy, buffer, length);
}
// Closes no descriptor; it only withdraws the claim, so a later velk_stdio_claim_slot does
// nothing.
void stdio_close(int) { g_stdio_claim = false; }

// ---- inproc ----

int inproc_setup(velk_core*, const char* address) {
  // An empty address or plain text counts as 0 and gives one pair, "3" gives three, and "9" is cut
  // to kMaxPairs, which is 4.
  int count = atoi(address);
  if (count <= 0) count = 1;
  if (count > kMaxPairs) count = kMaxPairs;
  for (int i = 0; i < count; ++i) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) < 0) {
      perror("inproc transport: socketpair");
      // If pair i fails, the pairs before it are closed and set back to -1. The count has not been
      // published yet, so no host can have picked one up.
      for (int j = 0; j < i; ++j) {
        ::close(g_inproc_core[j]);
        ::close(g_inproc_host[j]);
        g_inproc_core[j] = g_inproc_host[j] = -1;
      }
      return -1;
    }
    // Only the core's end is made non-blocking; the host's end keeps the default blocking mode.
    try_set_nonblocking(pair[0]);
    g_inproc_core[i] = pair[0];
    g_inproc_host[i] = pair[1];
  }
  // Published last: the host thread reads the descriptors after it sees the count.
  g_inproc_count.store(count, std::memory_order_release);
  g_inproc_ready = true;
  // There is no listener here either, so success shows in g_inproc_ready rather than in the return
  // value.
  return -1;
}

const velk_app_transport_ops kTcp{"tcp",      tcp_setup,   socket_accept,
                                  plain_read, socket_send, plain_close};
const velk_app_transport_ops kUnix{"unix",     unix_setup,  socket_accept,
                                   plain_read, socket_send, plain_close};
const velk_app_transport_ops kStdio{"stdio",    stdio_setup, no_accept,
                                    stdio_read, stdio_write, stdio_close};
const velk_app_transport_ops kInproc{"inproc",   inproc_setup, no_accept,
                                     plain_read, plain_write,  plain_close};

bool starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace

int velk_app_transport_add(const char* spec) {
  if (g_transport_count >= kVelkAppTransports) {
    printf("Error: Maximum %d transports supported\n", kVelkAppTransports);
    return -1;
  }
  const velk_app_transport_ops* ops = nullptr;
  const char* address = "";
  if (starts_with(spec, "tcp:")) {
    ops = &kTcp;
    address = spec + 4;
  } else if (starts_with(spec, "unix:")) {
    ops = &kUnix;
    address = spec + 5;
  } else if (strcmp(spec, "stdio") == 0) {
    // Redirecting already at this point, not at the start, sends later printf output such as the
    // "App transport" lines to stderr, so it cannot mix with the frames on the real stdout.
    if (g_stdout_copy < 0 && velk_stdio_prepare() != 0) return -1;
    ops = &kStdio;
  } else if (strcmp(spec, "inproc") == 0) {
    ops = &kInproc;
  } else if (starts_with(spec, "inproc:")) {
    ops = &kInproc;
    address = spec + 7;
  } else {
    printf("Error: Unknown transport spec '%s'\n", spec);
    printf("  Supported: tcp:<port>, unix:<path>, stdio, inproc\n");
    return -1;
  }
  // The slot is taken only once the spec has been recognised, so a refused spec leaves the list
  // unchanged. Nothing listens until velk_app_transports_start.
  velk_app_transport& t = g_transports[g_transport_count++];
  t.ops = ops;
  snprintf(t.address, sizeof t.address, "%s", address);
  t.listen_fd = -1;
  t.enabled = 1;
  return 0;
}

bool velk_app_transports_configured() { return g_transport_count > 0; }
int velk_app_transport_count() { return g_transport_count; }

velk_app_transport* velk_app_transport_at(int index) {
  return index >= 0 && index < g_transport_count ? &g_transports[index] : nullptr;
}

bool velk_app_transport_is_inproc(int index) { return index >= 0 && index == g_inproc_index; }

bool velk_app_transport_is_stdio(int index) { return index >= 0 && index == g_stdio_index; }

int velk_app_transports_start(velk_core* core) {
  if (velk_app_slots_allocate_rings() != 0) {
    printf("Could not allocate app connection rb backing\n");
    exit(1);
  }
  for (int i = 0; i < g_transport_count; ++i) {
    velk_app_transport& t = g_transports[i];
    if (!t.enabled) continue;
    t.listen_fd = t.ops->setup(core, t.address);
    // The stdio and inproc kinds are tested before listen_fd because their setup returns -1 in
    // every case; the check further down would report them as failed.
    if (t.ops == &kStdio) {
      g_stdio_index = i;
      printf("App transport: stdio\n");
    } else if (t.ops == &kInproc) {
      g_inproc_index = i;
      int count = g_inproc_count.load(std::memory_order_relaxed);
      printf("App transport: inproc (%d app%s, fd0 %d)\n", count, count == 1 ? "" : "s",
             velk_inproc_app_fd(0));
    } else if (t.listen_fd < 0) {
      printf("Error: Failed to setup transport %d\n", i);
      return -1;
    } else {
      printf("App transport: %s:%s (fd %d)\n", t.ops->kind, t.address, t.listen_fd);
    }
  }
  // Marks every slot as belonging to no transport. A claim made before this point would lose its
  // index, so the claim functions have to follow.
  for (int s = 0; s < kVelkAppSlots; ++s) velk_app_slot_at(s)->transport = -1;
  return 0;
}

ssize_t velk_app_transport_read(int transport, int fd, void* buffer, size_t length) {
  velk_app_transport* t = velk_app_transport_at(transport);
  return t ? t->ops->read(fd, buffer, length) : ::read(fd, buffer, length);
}

ssize_t velk_app_transport_write(int transport, int fd, const void* buffer, size_t length) {
  velk_app_transport* t = velk_app_transport_at(transport);
  return t ? t->ops->write(fd, buffer, length) : socket_send(fd, buffer, length);
}

void velk_app_transport_close(int transport, int fd) {
  velk_app_transport* t = velk_app_transport_at(transport);
  if (t) {
    t->ops->close(fd);
  } else {
    plain_close(fd);
  }
}

// A stdio slot stores fd 0, its input side, so the descriptor to write to differs from the slot's
// own. Other kinds use one descriptor for both directions.
int velk_app_transport_write_fd(int transport, int fd) {
  velk_app_transport* t = velk_app_transport_at(transport);
  return t && t->ops == &kStdio ? g_stdout_copy : fd;
}

int velk_stdio_prepare() {
  // Makes repeated calls harmless: a second dup would copy the redirected fd 1, and frames would
  // end up on stderr.
  if (g_stdout_copy >= 0) return 0;
  int copy = dup(1);
  if (copy < 0) {
    perror("stdio transport: dup(stdout)");
    return -1;
  }
  // The copy has to exist before this line, since dup2 closes the old fd 1.
  if (dup2(2, 1) < 0) {
    perror("stdio transport: dup2(stderr -> stdout)");
    ::close(copy);
    return -1;
  }
  g_stdout_copy = copy;
  return 0;
}

// Takes slot 0 outright without looking for a free one, so it belongs before anything else that
// occupies slots.
void velk_stdio_claim_slot() {
  if (!g_stdio_claim) return;
  velk_app_slot* slot = velk_app_slot_at(0);
  slot->connected = 1;
  slot->fd = 0;
  slot->transport = g_stdio_index;
}

void velk_inproc_claim_slots() {
  if (!g_inproc_ready) return;
  int count = g_inproc_count.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (g_inproc_core[i] < 0) continue;
    // The first pair that finds no free slot ends the loop; pairs claimed before it stay
    // connected.
    if (velk_app_slot_take(g_inproc_core[i], g_inproc_index) < 0) {
      printf("inproc transport: no free app connection slot for app %d\n", i);
      return;
    }
  }
}

extern "C" int velk_inproc_app_fd(int index) {
  int count = g_inproc_count.load(std::memory_order_acquire);
  // The acquire load pairs with the release store in inproc_setup. Until the count is published it
  // is 0, so any index yields -1.
  if (index < 0 || index >= count) return -1;
  return g_inproc_host[index];
}

// Unlike velk_app_transports_start, which reports a failed listener by returning -1, this ends the
// process when the socket, the bind or the ring allocation fails.
void velk_app_server_legacy_start(velk_core* core, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    perror("App server socket creation");
    exit(1);
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (!try_set_nonblocking(fd)) {
    perror("When setting socket to non-blocking mode");
    exit(1);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(core->bind_all ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    perror("ERROR on binding");
    exit(1);
  }
  if (listen(fd, 1) < 0) perror("listen()");
  g_legacy_fd = fd;
  if (velk_app_slots_allocate_rings() != 0) {
    printf("Could not allocate app connection rb backing\n");
    exit(1);
  }
}

int velk_app_legacy_fd() { return g_legacy_fd; }

// Drops the number without closing the descriptor, so whoever calls this remains responsible for
// it.
void velk_app_legacy_forget() { g_legacy_fd = -1; }

// Clears the configuration only and closes no descriptor. g_stdout_copy is kept on purpose of
// correctness: fd 1 already leads to stderr, so preparing again would save the wrong stream.
void velk_app_transports_reset() {
  g_transport_count = 0;
  g_stdio_index = -1;
  g_stdio_claim = false;
  g_inproc_index = -1;
  g_inproc_ready = false;
}
