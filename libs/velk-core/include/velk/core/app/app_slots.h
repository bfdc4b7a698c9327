// The 20 app slots: one connected app each, with its receive state machine
// and its output queue. Core thread only.
//
// Output flow control: frames are queued, and each loop turn writes every
// slot's queue as far as the socket takes it once the apps' requests are
// served and again at its end, so the replies of a turn leave in one write
// and the pushes the rest of the turn made in another; the rest waits until
// the descriptor is writable. A queue above 1 MiB raises the backpressure
// flag (the loop pauses peer reads); a queue that would pass 32 MiB, or one
// that made no progress for 30 s of clock time, costs the app its slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/ring_buffer.h"

struct velk_core;

struct velk_app_slot_output {
  uint8_t* buffer;        // owned by the slot
  uint64_t read_offset;   // first unsent byte
  uint64_t write_offset;  // end of queued bytes
  uint64_t capacity;
  int64_t last_progress;  // wall-clock seconds
  uint8_t dead;           // the app lost its slot; frames are dropped
};

enum velk_app_rx_state : int {
  VELK_APP_RX_PREAMBLE = 0,
  VELK_APP_RX_HEADER = 1,
  VELK_APP_RX_PAYLOAD = 2,
  VELK_APP_RX_CLOSING = 3,
};

struct velk_app_slot {
  int connected;  // 0 free, 1 a descriptor is attached
  int fd;
  int transport;      // index of the owning app transport; -1 for none
  int rx_state;       // velk_app_rx_state
  uint32_t expected;  // payload length of the last header
  ring_buffer ring;
  uint8_t bound;  // a logged-in app is bound
  uint8_t app_id[32];
  velk_app_slot_output out;
};

// The slot, or null outside 0..19.
velk_app_slot* velk_app_slot_at(int slot);
// Allocates the 20 receive rings once (later calls do nothing); 0 or -1.
int velk_app_slots_allocate_rings();
// Attaches a descriptor to the lowest free slot; the slot number or -1.
int velk_app_slot_take(int fd, int transport);
// Forgets every slot's state (not the rings); for tests.
void velk_app_slots_reset();

void velk_app_slot_input(velk_core* core, int slot, const uint8_t* bytes, size_t length);
// Releases a connected slot; the caller closes the descriptor.
void app_connection_cleanup(velk_core* core, int slot);
// Releases a connected slot and closes its descriptor through its transport
// (standard input, output and error are never closed): for a stall, a dead
// queue, the end of input, or an app the owner removed.
void velk_app_slot_drop(velk_core* core, int slot);
void velk_app_slot_set_app(int slot, const uint8_t app_id[32]);
bool velk_app_is_connected(const uint8_t app_id[32]);
// The lowest slot bound to the app id, or -1.
int velk_app_slot_of(const uint8_t app_id[32]);

void app_server_send_to_slot(velk_core* core, int slot, const uint8_t* payload, size_t length);
void velk_app_send(velk_core* core, const uint8_t app_id[32], const uint8_t* payload,
                   size_t length);
// A frame from a core-to-core connection (its pool index) for an app,
// counted against that connection's share (app_peer_share.h).
void velk_app_send_from_peer(velk_core* core, const uint8_t app_id[32], const uint8_t* payload,
                             size_t length, int connection);
// The way the rest of the core sends its own frames to an app.
void send_core_to_app(velk_core* core, const uint8_t app_id[32], const uint8_t* payload,
                      size_t length);

uint64_t velk_app_slot_queued(int slot);
void velk_app_slot_flush(int slot);
// velk_app_slot_flush for every connected slot with queued output.
void velk_app_slots_flush_queued();
void velk_app_slot_reset_output(int slot);
bool velk_app_slot_stalled(int slot, int64_t now);
// Read and clear.
bool velk_app_output_backpressure();
bool velk_app_output_drained();
