// The backend's one link to the directory server: an RpcClient whose request
// frames go out as WebSocket binary messages, and a thread that connects,
// writes, reads and reconnects 2 s after every failure or loss.
//
// Mended against the bare link: the outgoing queue is bounded and never
// writes a frame whose request has stopped waiting (timed out or failed);
// the requests waiting for replies fail with "No connection." when the link
// is lost instead of waiting out their 15 s; wss:// is verified against the
// system's trust store and the host name, and ws:// is refused unless the
// host is this machine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "velk/dashboard/directory/outgoing_queue.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/rpc_client.h"
#include "velk/sdk/signing.h"

namespace velk::dashboard::directory {

inline constexpr std::chrono::seconds kReconnectDelay{2};

// The target of the link's records on the logging facade: "directory:
// connected to {url}", "directory: connect {url} failed: {error}",
// "directory: ws error: {error}", "directory: connection to {url} lost,
// reconnecting".
inline constexpr const char* kDirectoryLogTarget = "velk_dashboard::directory";

struct DirectoryClientOptions {
  std::string url;
  // Request deadlines and the reconnect delay run on this clock.
  std::shared_ptr<sdk::Clock> clock = sdk::system_clock();
  // A PEM file of certificates trusted beside the system store (tests).
  std::string extra_ca_file;
  std::size_t queue_limit = kQueueLimit;
};

class DirectoryLink;

// Shared by every directory operation for the life of the process. The link
// thread starts with the client; destroying the client (or stop) ends it.
class DirectoryClient {
 public:
  static std::shared_ptr<DirectoryClient> start(DirectoryClientOptions options,
                                                std::shared_ptr<sdk::KernelLink> kernel);
  ~DirectoryClient();
  DirectoryClient(const DirectoryClient&) = delete;
  DirectoryClient& operator=(const DirectoryClient&) = delete;

  const std::shared_ptr<sdk::RpcClient>& rpc() const { return rpc_; }
  // True from a completed handshake until that connection is lost.
  bool connected() const { return connected_->load(); }
  const std::shared_ptr<sdk::KernelLink>& kernel() const { return kernel_; }

  // Closes the queue and joins the link thread; later requests fail at once.
  void stop();

 private:
  DirectoryClient() = default;

  std::shared_ptr<sdk::RpcClient> rpc_;
  std::shared_ptr<std::atomic<bool>> connected_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<sdk::KernelLink> kernel_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<DirectoryLink> link_;
  std::thread thread_;
};

}  // namespace velk::dashboard::directory
