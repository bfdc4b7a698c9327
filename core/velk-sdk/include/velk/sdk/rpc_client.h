// RpcClient: the client half of the app protocol's RPC frames. Requests go
// out through a FrameSink; the connection's reading side hands every reply
// frame to dispatch_frame, which routes it to the waiter of its id through
// the pending table. One-shot requests wait at most 15 s on the client's
// clock; subscriptions read stream items until the stream ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/base/result.h"
#include "velk/cbor/value.h"
#include "velk/sdk/clock.h"
#include "velk/sdk/frame_codec.h"
#include "velk/base/guarded.h"
#include "velk/sdk/sdk_error.h"

namespace velk::sdk {

inline constexpr std::chrono::seconds kRequestDeadline{15};

// What the dispatcher delivers to a waiter.
struct PendingReply {
  enum class Kind : uint8_t { Ack, Sig, Error };
  Kind kind;
  cbor::Value data;  // Ack, Sig
  SdkError error;    // Error (Remote in practice)
};

// Unbounded FIFO between the dispatcher and one waiter; closed when the
// table entry (its sending end) goes.
class ReplyChannel {
 public:
  enum class Wait : uint8_t { Item, Closed, TimedOut };

  void push(PendingReply reply);
  void close();
  // Waits for the next item; without a deadline it waits until an item comes
  // or the channel closes. Items queued before the close are still given.
  Wait next(PendingReply& out, Clock& clock, std::optional<Clock::time_point> deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<PendingReply> items_;
  bool closed_ = false;
};

// The sending end kept in the pending table; dropping it closes the channel.
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<ReplyChannel> channel) : channel_(std::move(channel)) {}
  ChannelSender(ChannelSender&& o) noexcept = default;
  ChannelSender& operator=(ChannelSender&& o) noexcept;
  ~ChannelSender();
  void send(PendingReply reply) const { channel_->push(std::move(reply)); }

 private:
  std::shared_ptr<ReplyChannel> channel_;
};

using PendingTable = Guarded<std::unordered_map<uint64_t, ChannelSender>>;

class RpcClient;

// A streaming request. Releasing it sends {end: id} once and removes its
// pending entry. Move-only.
class Subscription {
 public:
  Subscription(Subscription&& o) noexcept;
  Subscription& operator=(Subscription&&) = delete;
  Subscription(const Subscription&) = delete;
  ~Subscription();

  // The next stream item's data, or nothing once the stream has ended (ack,
  // fin, err, or the table emptied); stays ended afterwards.
  std::optional<cbor::Value> next();
  uint64_t id() const { return id_; }

 private:
  friend class RpcClient;
  Subscription(std::shared_ptr<ReplyChannel> rx, std::shared_ptr<PendingTable> pending,
               std::shared_ptr<FrameSink> sink, std::shared_ptr<Clock> clock, uint64_t id)
      : rx_(std::move(rx)), pending_(std::move(pending)), sink_(std::move(sink)),
        clock_(std::move(clock)), id_(id) {}

  std::shared_ptr<ReplyChannel> rx_;  // null once moved from
  std::shared_ptr<PendingTable> pending_;
  std::shared_ptr<FrameSink> sink_;
  std::shared_ptr<Clock> clock_;
  uint64_t id_;
  bool ended_ = false;
};

// The core's "signals" stream read as (name, arguments) pairs.
class SignalStream {
 public:
  explicit SignalStream(Subscription subscription) : sub_(std::move(subscription)) {}
  // Skips items that are not arrays starting with a text.
  std::optional<std::pair<std::string, std::vector<cbor::Value>>> next();

 private:
  Subscription sub_;
};

class RpcClient {
 public:
  // A client over `sink` with an empty table; the first id is 1.
  static std::shared_ptr<RpcClient> create(std::shared_ptr<FrameSink> sink,
                                           std::shared_ptr<Clock> clock = system_clock());
  // The app link's client also keeps its FrameWriter, to swap the socket in
  // after a reconnection.
  static std::shared_ptr<RpcClient> create_for_writer(std::shared_ptr<FrameWriter> writer,
                                                      std::shared_ptr<Clock> clock = system_clock());

  // Sends {op, args, id} and blocks until the reply, the 15 s deadline or
  // the loss of the entry.
  Result<cbor::Value, SdkError> request(const std::string& op, cbor::Value args);
  // One request: an operation name and its arguments.
  using Call = std::pair<std::string, cbor::Value>;
  // Sends every request before waiting for any reply, then waits for each as
  // `request` does, all within one 15 s deadline from the last send; the
  // replies in the order of `calls`. When a send fails, that request and
  // the ones after it are not sent and get the send's error.
  std::vector<Result<cbor::Value, SdkError>> request_all(std::vector<Call> calls);
  // The same with the reply read as a signed 64-bit integer (an integer, or
  // a bignum tag, within range); Decode otherwise.
  Result<int64_t, SdkError> request_i64(const std::string& op, cbor::Value args);
  // Sends {op, args, id}; waits for nothing.
  Result<Subscription, SdkError> subscribe(const std::string& op, cbor::Value args);

  // Routes one received reply frame to its waiter; other frames are ignored.
  void dispatch_frame(cbor::Value frame);
  // Completes every waiter with Remote 311 "No connection.".
  void fail_pending();
  // fail_pending, and every later request or subscription gets the same
  // answer at once: the client of a peer link that is gone.
  void close();
  // Closes every waiter's channel without a reply.
  void drop_pending();

  const std::shared_ptr<FrameWriter>& writer() const { return writer_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  std::size_t pending_count();
  // Calls of request and request_all waiting for their replies now
  // (subscriptions not counted): the app link's reader must keep reading
  // while there are any.
  std::size_t awaiting_replies() const { return awaiting_.load(); }
  // Whether the request of `id` still waits for its reply.
  bool is_waiting(uint64_t id);

  RpcClient(std::shared_ptr<FrameSink> sink, std::shared_ptr<FrameWriter> writer,
            std::shared_ptr<Clock> clock);

 private:
  uint64_t register_waiter(std::shared_ptr<ReplyChannel> channel);
  void remove_quietly(uint64_t id);

  std::shared_ptr<FrameSink> sink_;
  std::shared_ptr<FrameWriter> writer_;  // only the app link's client has one
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PendingTable> pending_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> awaiting_{0};
};

}  // namespace velk::sdk
