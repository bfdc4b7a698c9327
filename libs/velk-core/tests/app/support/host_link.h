// The test's side of the test host's control socket.
#pragma once

#include <cstdint>
#include <string>

namespace velk_test {

class host_link {
 public:
  // Connects (retrying while the host starts) and receives the descriptor.
  explicit host_link(const std::string& control_path);
  ~host_link();
  host_link(const host_link&) = delete;
  host_link& operator=(const host_link&) = delete;

  // The host side of in-process pair 0, or -1; the caller takes ownership.
  int take_app_fd();
  // Moves the core's wall clock forward; true once the host confirmed.
  bool advance(int64_t seconds);

 private:
  int channel_ = -1;
  int app_fd_ = -1;
};

}  // namespace velk_test
