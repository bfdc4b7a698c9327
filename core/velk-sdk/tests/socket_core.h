// A fake core listening on a Unix socket path: accepts connections one at a
// time and hands each to the test's session function with its index.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace velk::sdk::testing {

namespace fs = std::filesystem;

class SocketCore {
 public:
  using Session = std::function<void(int fd, int index)>;
  // The socket is bound and listening before the thread starts, so a client can connect as soon as
  // the constructor returns.
  SocketCore(fs::path path, Session session) : path_(std::move(path)) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.c_str());
    EXPECT_EQ(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listen_fd_, 8), 0);
    thread_ = std::thread([this, session = std::move(session)] {
      for (int i = 0;; ++i) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
          std::lock_guard lock(mutex_);
          current_ = fd;
        }
        session(fd, i);
        // The reset and the close share one lock, so stop() cannot shut down a descriptor number
        // that was already closed and perhaps reused.
        std::lock_guard lock(mutex_);
        current_ = -1;
        ::close(fd);
      }
    });
  }
  ~SocketCore() { stop(); }
  // Shutting down the listener makes the blocked accept4 fail, which ends the loop; shutting down
  // the current connection wakes a session blocked reading it. The join precedes the close because
  // the thread still uses listen_fd_. A second call, such as the destructor's, finds -1 and does
  // nothing.
  void stop() {
    if (listen_fd_ >= 0) {
      ::shutdown(listen_fd_, SHUT_RDWR);
      {
        std::lock_guard lock(mutex_);
        if (current_ >= 0) ::shutdown(current_, SHUT_RDWR);
      }
      thread_.join();
      ::close(listen_fd_);
      listen_fd_ = -1;
      fs::remove(path_);
    }
  }

 private:
  fs::path path_;
  int listen_fd_ = -1;
  std::mutex mutex_;
  int current_ = -1;
  std::thread thread_;
};

}  // namespace velk::sdk::testing
