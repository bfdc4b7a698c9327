/*
 * Connects to a Unix stream socket, receives one file descriptor over it, then uses the same
 * connection for line-based requests and replies. The object owns the descriptor until
 * take_app_fd() hands it over, after which the destructor no longer closes it. The constructor
 * does not report failure; it shows as -1 from take_app_fd().
 */
#include "host_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace velk_test {

host_link::host_link(const std::string& control_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_path.c_str());
  // 500 tries with 20 ms between them give the host about ten seconds to open its socket.
  for (int attempt = 0; attempt < 500 && channel_ < 0; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      channel_ = fd;
    } else {
      close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (channel_ < 0) return;
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // The descriptor travels as ancillary data beside one ordinary byte, whose value is not used.
  if (recvmsg(channel_, &msg, 0) <= 0) return;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (c != nullptr && c->cmsg_type == SCM_RIGHTS) memcpy(&app_fd_, CMSG_DATA(c), sizeof app_fd_);
}

host_link::~host_link() {
  if (channel_ >= 0) close(channel_);
  if (app_fd_ >= 0) close(app_fd_);
}

int host_link::take_app_fd() {
  int fd = app_fd_;
  app_fd_ = -1;
  return fd;
}

bool host_link::advance(int64_t seconds) {
  std::string line = "advance " + std::to_string(seconds) + "\n";
  if (write(channel_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
  char reply[4] = {};
  return read(channel_, reply, 3) == 3 && strncmp(reply, "ok\n", 3) == 0;
}

}  // namespace velk_test
