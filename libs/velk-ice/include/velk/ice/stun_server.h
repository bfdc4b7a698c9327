// A plain STUN server (RFC 8489, no credentials): it answers binding requests
// with the sender's address as XOR-MAPPED-ADDRESS and ignores everything
// else. It serves on a thread of its own until destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "velk/base/result.h"

namespace velk::ice {

enum class StunServerError { socket, bind, thread };
const char* stun_server_error_text(StunServerError e);

class StunServer {
 public:
  // `port` 0 lets the system choose; `port()` tells which.
  static Result<std::unique_ptr<StunServer>, StunServerError> start(uint16_t port,
                                                                    const std::string& bind_address = "0.0.0.0");
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  StunServer(int fd, int wake_fd, uint16_t port);
  void serve();

  int fd_;
  int wake_fd_;  // written once to stop the thread
  uint16_t port_;
  std::thread thread_;
};

}  // namespace velk::ice
