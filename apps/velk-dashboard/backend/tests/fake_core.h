// A stand-in for the core on the far side of an RpcClient: every frame the
// client sends is queued here, and the test answers through dispatch_frame.
// While `down` is set, sending fails as it does while the link is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/sdk/rpc_client.h"

namespace velk::dashboard::testing {

class FakeCoreSink final : public sdk::FrameSink {
 public:
  Result<void, sdk::SdkError> send(const cbor::Value& frame) override;
  // The next sent frame with op `op`, within `wait` (a minute by default: a
  // safety net, the frame is taken as soon as it is sent).
  std::optional<cbor::Value> next(const std::string& op, std::chrono::milliseconds wait = std::chrono::seconds(60));
  // The first sent frame whose op is one of `ops`, within `wait`.
  std::optional<cbor::Value> next_of(const std::vector<std::string>& ops,
                                     std::chrono::milliseconds wait = std::chrono::seconds(60));
  std::atomic<bool> down{false};
  std::atomic<int> refused{0};

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<cbor::Value> frames_;
};

// {tag: id, data: data}
cbor::Value reply_frame(const char* tag, const cbor::Value& request, cbor::Value data);

}  // namespace velk::dashboard::testing
