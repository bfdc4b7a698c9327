// ChangeForwarder: tells the peers subscribed to "signals" of local changes,
// on a thread of its own, so that the user's edit that made a change never
// waits for the peers' frames to be made. Notices that come while one is
// being sent become one more notice: "document.changed" carries nothing, so
// one after the last change says all.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "velk/sdk/rpc_server.h"

namespace velk::sdk {

class ChangeForwarder {
 public:
  explicit ChangeForwarder(std::shared_ptr<RpcServer> server);
  // Sends what was asked for, then joins the thread.
  ~ChangeForwarder();
  ChangeForwarder(const ChangeForwarder&) = delete;
  ChangeForwarder& operator=(const ChangeForwarder&) = delete;

  // Asks for ["document.changed"] on the server's "signals"; returns at once.
  // Without a thread (none could be made) the notice is sent right here.
  void notify();

 private:
  void run();
  void emit();

  const std::shared_ptr<RpcServer> server_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stopping_ = false;
  std::thread thread_;  // made at the first notice
};

}  // namespace velk::sdk
