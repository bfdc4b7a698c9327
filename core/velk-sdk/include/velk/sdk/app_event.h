// AppEvent and the unbounded channel through which an App's reader thread
// hands them to the application (one consumer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "velk/sdk/doorbell.h"

#include "velk/sdk/peer_address.h"

namespace velk::sdk {

struct AppEvent {
  enum class Kind : uint8_t { PeerOnline, PeerOffline, PeerFrame, LinkDown, LinkUp, PeerWritable };
  Kind kind;
  PeerAddress peer;  // PeerOnline, PeerOffline, PeerFrame; PeerWritable fills luid, ruid, rhid
  Bytes data;        // PeerFrame
};

class EventChannel {
 public:
  // False once the receiver is gone.
  bool send(AppEvent event);
  // The next event; nothing once the sender has closed and all are read.
  std::optional<AppEvent> recv();
  // As recv, giving nothing when `timeout` (real time) passes first.
  std::optional<AppEvent> recv_for(std::chrono::milliseconds timeout);
  std::optional<AppEvent> try_recv();

  // True once the reader has ended and every event has been read.
  bool finished();

  void close_sender();
  void close_receiver();

  // Rung after every event sent and when the sender closes, so a consumer
  // that polls with try_recv can sleep until there is something to take.
  void set_doorbell(std::shared_ptr<Doorbell> bell);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<AppEvent> events_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::shared_ptr<Doorbell> bell_;
};

}  // namespace velk::sdk
