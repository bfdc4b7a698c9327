/*
 * Builds the directory client's parts and owns its thread. A request passes from the RPC client to
 * the sink, which encodes it into the outgoing queue; the queue wakes the link, whose thread takes
 * the frame and writes it. Closing the queue is also what ends that thread, so stopping means
 * closing first and joining after.
 */
#include "velk/dashboard/directory/directory_client.h"

#include "directory_link.h"
#include "velk/cbor/codec.h"

namespace velk::dashboard::directory {

namespace {

// Encodes on the caller's thread and queues without waiting.
class DirectoryFrameSink final : public sdk::FrameSink {
 public:
  explicit DirectoryFrameSink(std::shared_ptr<OutgoingQueue> queue) : queue_(std::move(queue)) {}

  Result<void, sdk::SdkError> send(const cbor::Value& frame) override {
    auto bytes = cbor::encode(frame);
    if (!bytes) return err(sdk::SdkError::decode("cbor: " + bytes.error()));
    // The queue later asks by this id whether the request still waits; a frame without an integer
    // id goes in under 0.
    std::uint64_t id = 0;
    if (frame.is_map()) {
      for (const auto& [key, value] : frame.as_map()) {
        if (key.is_text() && key.as_text() == "id" && value.is_integer()) {
          id = static_cast<std::uint64_t>(value.as_integer());
          break;
        }
      }
    }
    switch (queue_->push({id, std::move(bytes).value()})) {
      case OutgoingQueue::Push::Queued: return {};
      case OutgoingQueue::Push::Full: return err(sdk::SdkError::io("directory send queue full"));
      case OutgoingQueue::Push::Closed: break;
    }
    return err(sdk::SdkError::disconnected());
  }

 private:
  std::shared_ptr<OutgoingQueue> queue_;
};

}  // namespace

std::shared_ptr<DirectoryClient> DirectoryClient::start(DirectoryClientOptions options,
                                                        std::shared_ptr<sdk::KernelLink> kernel) {
  std::shared_ptr<DirectoryClient> client(new DirectoryClient());
  client->kernel_ = std::move(kernel);
  // The queue asks the client whether a request still waits and wakes the
  // link; both are reached weakly, the link being created after the queue.
  auto rpc_slot = std::make_shared<std::weak_ptr<sdk::RpcClient>>();
  // The link holds the queue strongly, so a strong pointer back from the queue would form a cycle
  // and keep both alive.
  auto link_slot = std::make_shared<std::weak_ptr<DirectoryLink>>();
  client->queue_ = std::make_shared<OutgoingQueue>(
      [rpc_slot](std::uint64_t id) {
        auto rpc = rpc_slot->lock();
        return rpc && rpc->is_waiting(id);
      },
      [link_slot] {
        if (auto link = link_slot->lock()) link->wake();
      },
      options.queue_limit);
  client->rpc_ = sdk::RpcClient::create(std::make_shared<DirectoryFrameSink>(client->queue_), options.clock);
  *rpc_slot = client->rpc_;
  // Moves the options away, so the queue limit and the clock have to be read above.
  client->link_ = std::make_shared<DirectoryLink>(std::move(options), client->queue_, client->rpc_,
                                                  client->connected_);
  *link_slot = client->link_;
  // The thread's own pointer keeps the link alive until run() returns.
  client->thread_ = std::thread([link = client->link_] { link->run(); });
  return client;
}

void DirectoryClient::stop() {
  queue_->close();
  // The joinable check lets the destructor call this again after an explicit stop.
  if (thread_.joinable()) thread_.join();
}

DirectoryClient::~DirectoryClient() { stop(); }

}  // namespace velk::dashboard::directory
