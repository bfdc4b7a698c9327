// Test host: runs the core in-process on a thread, as an application that
// embeds it would, and hands the host side of in-process pair 0 to the test
// over a control socket (SCM_RIGHTS). The test then speaks the app protocol
// on that descriptor and moves the core's clock with "advance <seconds>".
//   velk-core-test-host <control socket path> <core arguments...>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "velk/core/app/app_transports.h"
#include "velk/core/clock.h"
#include "velk/core/core.h"
#include "velk/core/platform.h"

namespace {

std::atomic<int64_t> g_offset{0};

int64_t shifted_wall_seconds() { return static_cast<int64_t>(time(nullptr)) + g_offset.load(); }

int listen_control(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
  unlink(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) {
    perror("control socket");
    exit(2);
  }
  return fd;
}

void send_descriptor(int channel, int fd) {
  char byte = 'F';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  sendmsg(channel, &msg, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the control socket is opened, as every program that runs the core.
  if (!velk_platform_fill_standard_descriptors()) return 1;
  if (argc < 2) return 2;
  const char* control_path = argv[1];
  std::vector<char*> core_argv{argv[0]};
  for (int i = 2; i < argc; ++i) core_argv.push_back(argv[i]);
  core_argv.push_back(nullptr);
  int core_argc = static_cast<int>(core_argv.size()) - 1;
  std::thread core([&] { velk_core_main(core_argc, core_argv.data()); });
  core.detach();

  int fd = -1;
  while ((fd = velk_inproc_app_fd(0)) < 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The entry installs the system clock before the pairs exist; from here on
  // the core reads this host's clock.
  velk_clock_set({shifted_wall_seconds, nullptr});

  int listener = listen_control(control_path);
  int channel = accept(listener, nullptr, nullptr);
  send_descriptor(channel, fd);
  char line[64];
  size_t used = 0;
  for (;;) {
    ssize_t n = read(channel, line + used, sizeof line - 1 - used);
    if (n <= 0) _exit(0);
    used += static_cast<size_t>(n);
    line[used] = '\0';
    char* end = strchr(line, '\n');
    if (end == nullptr) continue;
    *end = '\0';
    if (strncmp(line, "advance ", 8) == 0) g_offset += atoll(line + 8);
    (void)!write(channel, "ok\n", 3);
    used = 0;
  }
}
