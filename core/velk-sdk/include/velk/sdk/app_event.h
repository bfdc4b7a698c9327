// AppEvent and the channel through which an App's reader thread hands them
// to the application (one consumer). Peers' frames waiting in it are bounded
// by what they cost in memory (the entry, not only the payload): each
// contact may hold a share, past which its frames are dropped; past a first
// bound for all, the reader stops reading the core's socket, so the core's
// own back-pressure holds the peers; frames past a second bound (the reader
// had to read on, for a reply) are dropped. Contacts take turns, so one
// contact's waiting frames do not hold another's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "velk/sdk/doorbell.h"

#include "velk/sdk/peer_address.h"

namespace velk::sdk {

struct AppEvent {
  enum class Kind : uint8_t { PeerOnline, PeerOffline, PeerFrame, LinkDown, LinkUp, PeerWritable };
  Kind kind;
  PeerAddress peer;  // PeerOnline, PeerOffline, PeerFrame; PeerWritable fills luid, ruid, rhid
  Bytes data;        // PeerFrame
};

// What one waiting event holds in memory: the entry and every buffer it owns.
std::size_t event_cost(const AppEvent& event);

// Cost of peers' frames waiting before the reader stops reading.
inline constexpr std::size_t kEventQueueBytes = 2 * 1024 * 1024;
// Cost of peers' frames past which a frame is dropped.
inline constexpr std::size_t kEventQueueMaxBytes = 4 * kEventQueueBytes;
// Cost of one contact's waiting frames past which its frames are dropped:
// below the first bound, so one contact never stops the reader for all.
inline constexpr std::size_t kContactFrameShare = kEventQueueBytes / 2;

class EventChannel {
 public:
  // False once the receiver is gone. A peer's frame past the second bound
  // is dropped (true is still given: the reader goes on).
  bool send(AppEvent event);
  // Waits while the waiting frames hold `bound` bytes or more, unless
  // `must_read` says the reader must go on (checked every few milliseconds)
  // or the receiver is gone.
  void wait_for_room(std::size_t bound, const std::function<bool()>& must_read);
  // What the waiting peers' frames cost in memory.
  std::size_t queued_frame_cost();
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
  struct Waiting {
    std::uint64_t order;
    std::size_t cost;  // a frame's; 0 for other events
    AppEvent event;
  };
  // One contact's events (its routes' comings and goings, frames and
  // writability) in the order they came.
  struct Lane {
    std::deque<Waiting> events;
    std::size_t frame_cost = 0;
  };

  bool accepts_frame_locked(const std::string& contact, std::size_t cost);
  // An offline event that undoes the lane's last event, which it removes.
  bool cancels_last_locked(Lane& lane, const AppEvent& event);
  AppEvent pop_front_locked();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  std::map<std::string, Lane> lanes_;  // by contact (luid and ruid)
  std::deque<std::string> turns_;      // contacts with events, next first
  // Events of the link itself: every event before one is taken first, and
  // none after it until it is taken.
  std::deque<Waiting> link_events_;
  std::uint64_t next_order_ = 0;
  std::size_t waiting_ = 0;      // events in lanes and link events
  std::size_t frame_cost_ = 0;   // of all waiting frames
  std::size_t dropped_ = 0;      // frames dropped past the bound for all
  std::size_t contact_dropped_ = 0;  // frames dropped past a contact's share
  bool drained_ = true;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::shared_ptr<Doorbell> bell_;
};

}  // namespace velk::sdk
