// AppEvent and the channel through which an App's reader thread hands them
// to the application (one consumer). Peers' frames waiting in it are bounded:
// past a first bound the reader stops reading the core's socket, so the
// core's own back-pressure holds the peers; frames past a second bound (the
// reader had to read on, for a reply) are dropped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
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

// Bytes of peers' frames waiting before the reader stops reading.
inline constexpr std::size_t kEventQueueBytes = 2 * 1024 * 1024;
// Bytes of peers' frames past which a frame is dropped.
inline constexpr std::size_t kEventQueueMaxBytes = 4 * kEventQueueBytes;

class EventChannel {
 public:
  // False once the receiver is gone. A peer's frame past the second bound
  // is dropped (true is still given: the reader goes on).
  bool send(AppEvent event);
  // Waits while the waiting frames hold `bound` bytes or more, unless
  // `must_read` says the reader must go on (checked every few milliseconds)
  // or the receiver is gone.
  void wait_for_room(std::size_t bound, const std::function<bool()>& must_read);
  std::size_t queued_frame_bytes();
  // Whether anyone will take peers' frames (true at first). While nobody
  // will, frames past the first bound are dropped and the reader never
  // waits: holding the core back for nothing would only get the whole link
  // dropped by the core.
  void set_drained(bool drained);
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
  AppEvent pop_front_locked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  std::deque<AppEvent> events_;
  std::size_t frame_bytes_ = 0;  // of the PeerFrame events in `events_`
  std::size_t dropped_ = 0;      // frames dropped past the second bound
  bool drained_ = true;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::shared_ptr<Doorbell> bell_;
};

}  // namespace velk::sdk
