// The body of the directory client's thread: connect, serve, lose, wait 2 s,
// again, until the outgoing queue is closed. It alone touches the socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "velk/base/result.h"
#include "velk/dashboard/directory/directory_client.h"
#include "velk/dashboard/directory/directory_url.h"

namespace velk::dashboard::directory {

// One binary message from the directory: a CBOR item within the nesting
// bound goes to the client as a reply frame; anything else is dropped.
void dispatch_directory_message(sdk::RpcClient& rpc, std::span<const std::uint8_t> payload);

class DirectoryLink : public std::enable_shared_from_this<DirectoryLink> {
 public:
  DirectoryLink(DirectoryClientOptions options, std::shared_ptr<OutgoingQueue> queue,
                std::shared_ptr<sdk::RpcClient> rpc, std::shared_ptr<std::atomic<bool>> connected);

  void run();
  // Called by the queue after a push or its close, from any thread.
  void wake();

 private:
  // The connect failure's text; success once a connection was served and lost.
  Result<void, std::string> connect_and_serve();
  template <class Stream>
  void serve(Stream& ws);
  // The link's state changes with their records.
  void connect_failed(std::string_view error) const;
  void link_up();
  void link_lost();
  void dispatch(std::span<const std::uint8_t> payload);
  void wait_before_retry();

  const DirectoryClientOptions options_;
  std::shared_ptr<OutgoingQueue> queue_;
  std::shared_ptr<sdk::RpcClient> rpc_;
  std::shared_ptr<std::atomic<bool>> connected_;
  boost::asio::io_context ioc_;
  // Set while a connection is served; only touched on the link thread.
  std::function<void()> drain_;
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
};

}  // namespace velk::dashboard::directory
