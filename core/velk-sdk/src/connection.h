// Connection: the App reader thread's state and loop. Internal to the SDK.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "velk/sdk/app.h"

namespace velk::sdk {

class Connection {
 public:
  Connection(std::shared_ptr<EventChannel> events, std::optional<ReconnectSpec> spec,
             std::shared_ptr<RpcClient> client, std::shared_ptr<ShutdownHandle> shutdown,
             std::shared_ptr<std::atomic<bool>> stop, int reader_fd);
  // The thread body; catches everything at its top.
  void run();

 private:
  enum class Attempt { Connected, Retry, End };

  void loop();
  // False when the reader must end.
  bool handle(cbor::Value frame);
  bool link_lost();
  Attempt reconnect_once();

  std::shared_ptr<EventChannel> events_;
  std::optional<ReconnectSpec> spec_;
  std::shared_ptr<RpcClient> client_;
  std::shared_ptr<ShutdownHandle> shutdown_;
  std::shared_ptr<std::atomic<bool>> stop_;
  int reader_fd_;
  std::map<std::string, PeerAddress> online_;  // route text -> route, since the link came up
};

// A close-on-exec duplicate numbered 3 or above; -1 on failure.
int dup_cloexec(int fd);

}  // namespace velk::sdk
