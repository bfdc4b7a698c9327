// The core's event queue: a fixed ring of 400 events that the loop drains
// completely every turn, and the dispatcher that handles each event.
#pragma once

#include <array>
#include <cstdint>

struct velk_core;
struct velk_connection;

// Kinds the dispatcher knows.
enum velk_core_event_kind : int32_t {
  VELK_EVENT_DATA_0 = 0,       // input for the transport state machine
  VELK_EVENT_DATA_1 = 1,       // input for the transport state machine
  VELK_EVENT_ESTABLISHED = 2,  // a handshake completed
  VELK_EVENT_CLOSE = 3,
};

struct velk_core_event {
  int32_t kind;
  velk_connection* connection;
  // The connection number when the event was raised: a slot released and
  // reused before the event is handled holds another number.
  uint32_t cid = 0;
};

// Fixed ring; pushing and popping never allocate. When full, a push is
// refused after the overflow message, so the queue never holds more than
// kCapacity events and the oldest (already waiting) events are kept.
class velk_event_queue {
 public:
  static constexpr int kCapacity = 400;

  void push(const velk_core_event& event);
  // Oldest event, valid until a later push reuses its place; null when empty.
  const velk_core_event* pop();
  int count() const { return count_; }

 private:
  std::array<velk_core_event, kCapacity> ring_{};
  int write_ = 0;
  int read_ = 0;
  int count_ = 0;
};

// The process-wide queue.
void velk_event_push(const velk_core_event* event);
const velk_core_event* velk_event_pop();
// Empties the process-wide queue (for tests).
void velk_event_queue_reset();

void velk_core_handle_event(velk_core* core, const velk_core_event* event);
