/*
 * Keeps the fixed table of app connections and moves framed bytes both ways. Input goes through a
 * slot's ring and a state machine of preamble, header and payload; a complete payload goes to
 * login until the slot is bound to an app, and to the RPC side afterwards. Output is framed into a
 * growing buffer and written when the loop flushes. Trouble marks a slot dead or closing, and
 * velk_app_slot_drop releases it later. The rings must be allocated before any input, and since
 * nothing here is locked, calls must come from one thread.
 */
#include "velk/core/app/app_slots.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velk/core/app/app_auth.h"
#include "velk/core/app/app_format.h"
#include "velk/core/app/app_peer_share.h"
#include "velk/core/app/app_registry.h"
#include "velk/core/app/app_rpc.h"
#include "velk/core/app/app_transports.h"
#include "velk/core/cbor.h"
#include "velk/core/clock.h"
#include "velk/core/platform.h"

namespace {

velk_app_slot g_slots[kVelkAppSlots];
// One block shared by all slots' rings, allocated once.
uint8_t* g_ring_memory = nullptr;
// Raised by queue_frame and cleared by whoever reads it through velk_app_output_backpressure.
bool g_backpressure = false;

bool valid(int slot) { return slot >= 0 && slot < kVelkAppSlots; }

uint64_t queued(const velk_app_slot_output& out) { return out.write_offset - out.read_offset; }

// Clears the dead mark along with the buffer, and tells the per-peer accounting that nothing of
// this slot is waiting any more.
void drop_output(int index) {
  velk_app_slot_output& out = g_slots[index].out;
  velk_platform_free(out.buffer);
  out = velk_app_slot_output{nullptr, 0, 0, 0, 0, 0};
  velk_app_peer_slot_emptied(index);
}

// Makes room for `needed` more bytes after the write offset: compact first,
// grow by doubling only when compacting is not enough.
bool reserve(velk_app_slot_output& out, uint64_t needed) {
  // With capacity 1000, read offset 300 and write offset 900, only 100 bytes are free at the end.
  // Compacting leaves 600 pending and 400 free, enough for 350 more; a need of 500 doubles the
  // capacity to 2000.
  if (out.capacity - out.write_offset >= needed) return true;
  if (out.read_offset > 0) {
    uint64_t pending = queued(out);
    // The two ranges can overlap, which rules out memcpy.
    memmove(out.buffer, out.buffer + out.read_offset, pending);
    out.read_offset = 0;
    out.write_offset = pending;
    if (out.capacity - out.write_offset >= needed) return true;
  }
  uint64_t capacity = out.buffer == nullptr ? kVelkAppOutputInitial : out.capacity;
  while (capacity - out.write_offset < needed) capacity *= 2;
  void* grown = velk_platform_realloc(out.buffer, capacity);
  if (grown == nullptr) {
    printf("app_server_send_to_slot: Failed to allocate buffer\n");
    return false;
  }
  out.buffer = static_cast<uint8_t*>(grown);
  out.capacity = capacity;
  return true;
}

// Handles one complete payload; false when the slot must close.
bool deliver(velk_core* core, int index, const uint8_t* payload, uint32_t length) {
  velk_app_slot& s = g_slots[index];
  // A payload must be exactly one CBOR item: trailing bytes or a cut-off item close the slot.
  size_t item = velk_cbor_item_length(payload, length);
  if (item != length) {
    velk_log("Payload size mismatch, %zu while expecting %u", item, length);
    return false;
  }
  if (s.bound) {
    // The handler may release this slot, which zeroes s.app_id, so it is given a copy.
    uint8_t app_id[32];
    memcpy(app_id, s.app_id, sizeof app_id);
    velk_core_app_frame(core, app_id, payload, length);
    return true;
  }
  bool in_process = velk_app_transport_is_inproc(s.transport);
  // A result of 1 from the login step is the one that closes the slot.
  return velk_app_auth_input(core, index, in_process, payload, length) != 1;
}

}  // namespace

velk_app_slot* velk_app_slot_at(int slot) { return valid(slot) ? &g_slots[slot] : nullptr; }

int velk_app_slots_allocate_rings() {
  if (g_ring_memory != nullptr) return 0;
  g_ring_memory = static_cast<uint8_t*>(
      velk_platform_malloc(static_cast<size_t>(kVelkAppRingSize) * kVelkAppSlots));
  if (g_ring_memory == nullptr) return -1;
  for (int i = 0; i < kVelkAppSlots; ++i) {
    // Ring i starts i ring sizes into the block, so slot 2 begins after two full rings.
    ring_buffer_init(&g_slots[i].ring, g_ring_memory + static_cast<size_t>(i) * kVelkAppRingSize,
                     kVelkAppRingSize);
  }
  return 0;
}

// Returns the whole table to its empty state without closing any descriptor; connections have to
// be dropped beforehand.
void velk_app_slots_reset() {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    velk_app_slot& s = g_slots[i];
    drop_output(i);
    ring_buffer_skip(&s.ring, ring_buffer_length(&s.ring));
    // The ring points into the shared block, which is not allocated a second time, so it has to
    // survive the slot being overwritten.
    ring_buffer saved = s.ring;
    s = velk_app_slot{};
    s.ring = saved;
    // Zero is a valid descriptor, so an empty slot needs -1.
    s.fd = -1;
    s.transport = -1;
  }
  g_backpressure = false;
}

// Takes the lowest free slot. On -1 nothing was stored and the descriptor still belongs to the
// caller.
int velk_app_slot_take(int fd, int transport) {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    velk_app_slot& s = g_slots[i];
    if (s.connected) continue;
    s.connected = 1;
    s.fd = fd;
    s.transport = transport;
    s.rx_state = VELK_APP_RX_PREAMBLE;
    return i;
  }
  return -1;
}

void velk_app_slot_input(velk_core* core, int index, const uint8_t* bytes, size_t length) {
  if (!valid(index)) return;
  velk_app_slot& s = g_slots[index];
  ring_buffer_write(&s.ring, bytes, static_cast<uint32_t>(length));
  // One read can complete several frames or only part of one: the loop runs until the current
  // state lacks bytes, and the state carries over to the next call.
  for (;;) {
    uint32_t buffered = ring_buffer_length(&s.ring);
    switch (s.rx_state) {
      case VELK_APP_RX_PREAMBLE: {
        if (buffered < velk_app_wire::kPreambleSize) return;
        uint8_t p[velk_app_wire::kPreambleSize];
        ring_buffer_read(&s.ring, p, sizeof p);
        // The third byte selects the protocol; in the message below its high half is printed as
        // version and its low half as type, so 0x2A reads as version 2, type 10.
        bool magic = p[0] == velk_app_wire::kMagic0 && p[1] == velk_app_wire::kMagic1;
        if (magic && p[2] == velk_app_wire::kProtocolFramed) {
          s.rx_state = VELK_APP_RX_HEADER;
        } else if (magic && p[2] == velk_app_wire::kProtocolSecure) {
          printf("Error: App server secure handshake not implemented.\n");
          s.rx_state = VELK_APP_RX_CLOSING;
        } else {
          printf(
              "App server handshake error, version %d, type %d (got 0x%02x) - require extended "
              "protocol 0x2A\n",
              p[2] >> 4, p[2] & 0x0f, p[2]);
          s.rx_state = VELK_APP_RX_CLOSING;
        }
        break;
      }
      case VELK_APP_RX_HEADER: {
        if (buffered < velk_app_wire::kHeaderSize) return;
        uint8_t h[velk_app_wire::kHeaderSize];
        ring_buffer_read(&s.ring, h, sizeof h);
        if (h[0] < velk_app_wire::kFrameVersion || h[0] > velk_app_wire::kFrameVersionMax) {
          printf("app_server: Invalid frame version byte 0x%02x\n", h[0]);
          s.rx_state = VELK_APP_RX_CLOSING;
          break;
        }
        // The length is big-endian after the version byte: 00 00 01 02 gives 258.
        uint32_t n = (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | h[4];
        // An empty frame is skipped; the state stays at the header, so the next frame follows
        // directly.
        if (n == 0) break;
        // Checked before the length is used for allocating or waiting.
        if (n > velk_app_wire::kMaxPayload) {
          printf("app_server: Frame too large! %u (max: %u)\n", n, velk_app_wire::kMaxPayload);
          s.rx_state = VELK_APP_RX_CLOSING;
          break;
        }
        s.expected = n;
        s.rx_state = VELK_APP_RX_PAYLOAD;
        break;
      }
      case VELK_APP_RX_PAYLOAD: {
        // The payload is awaited in full inside the ring, so a ring must be able to hold the
        // largest one allowed.
        if (buffered < s.expected) return;
        uint32_t n = s.expected;
        // A ring may wrap around its end, while the handlers need the payload in one piece.
        auto* payload = static_cast<uint8_t*>(velk_platform_malloc(n));
        if (payload == nullptr) {
          printf("app_server: Failed to allocate payload buffer of size %u\n", n);
          s.rx_state = VELK_APP_RX_CLOSING;
          break;
        }
        ring_buffer_read(&s.ring, payload, n);
        // Set before the handler runs: set afterwards, it would overwrite the state of a slot the
        // handler had released.
        s.rx_state = VELK_APP_RX_HEADER;
        bool keep = deliver(core, index, payload, n);
        velk_platform_free(payload);
        if (!keep) {
          s.rx_state = VELK_APP_RX_CLOSING;
          return;
        }
        // The frame's handler may have released this very slot.
        if (!s.connected) return;
        break;
      }
      default:
        velk_log("This transport is in CLOSING state, server is disregarding.");
        return;
    }
  }
}

// Ends the login and empties both directions so the next connection starts fresh. The descriptor
// and transport are left alone: the caller closes or forgets them.
void app_connection_cleanup(velk_core* core, int index) {
  if (!valid(index) || !g_slots[index].connected) {
    velk_log("Illegal app state when app_connection_cleanup was called!");
    return;
  }
  velk_app_slot& s = g_slots[index];
  if (s.bound) {
    uint8_t app_id[32];
    memcpy(app_id, s.app_id, sizeof app_id);
    velk_app_registry_remove(core, app_id);
  }
  velk_app_auth_clear(core, index);
  s.bound = 0;
  memset(s.app_id, 0, sizeof s.app_id);
  s.connected = 0;
  s.rx_state = VELK_APP_RX_PREAMBLE;
  s.expected = 0;
  drop_output(index);
  ring_buffer_skip(&s.ring, ring_buffer_length(&s.ring));
}

// The order matters: cleanup throws away the queue, so the flush precedes it, and what the
// descriptor does not take at once is lost. Closing comes last, while the slot still knows its
// descriptor.
void velk_app_slot_drop(velk_core* core, int index) {
  if (!valid(index) || !g_slots[index].connected) return;
  velk_app_slot& s = g_slots[index];
  // What the app was last told (a refused login) goes out before the close.
  velk_app_slot_flush(index);
  app_connection_cleanup(core, index);
  // The stdio transport is closed even when the slot has no valid descriptor.
  if (s.fd >= 0 || velk_app_transport_is_stdio(s.transport)) {
    velk_app_transport_close(s.transport, s.fd);
  }
  s.fd = -1;
  s.transport = -1;
}

// From here on the slot's payloads go to the RPC side instead of the login step, and sends
// addressed to this id find the slot.
void velk_app_slot_set_app(int slot, const uint8_t app_id[32]) {
  if (!valid(slot)) return;
  g_slots[slot].bound = 1;
  memcpy(g_slots[slot].app_id, app_id, 32);
}

int velk_app_slot_of(const uint8_t app_id[32]) {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    const velk_app_slot& s = g_slots[i];
    if (s.connected && s.bound && memcmp(s.app_id, app_id, 32) == 0) return i;
  }
  return -1;
}

bool velk_app_is_connected(const uint8_t app_id[32]) { return velk_app_slot_of(app_id) >= 0; }

namespace {

// Queues one frame; `connection` is the core-to-core connection it came
// from, or -1.
void queue_frame(int index, const uint8_t* payload, size_t length, int connection) {
  if (!valid(index)) return;
  velk_app_slot_output& out = g_slots[index].out;
  // A dead slot takes nothing more; it only waits to be dropped.
  if (out.dead) return;
  // The app's reader refuses a longer frame and ends its link: drop it here.
  if (length > velk_app_wire::kMaxPayload) {
    velk_log("App slot %d: frame of %zu bytes over the app limit of %u — not sent", index, length,
             static_cast<unsigned>(velk_app_wire::kMaxPayload));
    return;
  }
  uint64_t needed = length + velk_app_wire::kHeaderSize;
  // The header counts towards the limit. The slot is only marked here; velk_app_slot_stalled then
  // reports it, and the loop's next drop_stalled releases it.
  if (queued(out) + needed > kVelkAppOutputMax) {
    velk_log("App slot %d: %u bytes unread by the app — dropping it", index,
             static_cast<unsigned>(queued(out) + needed));
    out.dead = 1;
    return;
  }
  // Nothing has been written yet, so the frame is lost as a whole and the stream stays correctly
  // framed.
  if (!reserve(out, needed)) return;
  // The stall clock starts with the first waiting frame; otherwise an app that had been idle for
  // an hour would count as stalled as soon as something was queued.
  if (queued(out) == 0) out.last_progress = velk_clock_wall_seconds();
  uint8_t* at = out.buffer + out.write_offset;
  at[0] = velk_app_wire::kFrameVersion;
  at[1] = static_cast<uint8_t>(length >> 24);
  at[2] = static_cast<uint8_t>(length >> 16);
  at[3] = static_cast<uint8_t>(length >> 8);
  at[4] = static_cast<uint8_t>(length);
  memcpy(at + velk_app_wire::kHeaderSize, payload, length);
  out.write_offset += needed;
  // Counted with the header, to match velk_app_peer_written, which is given raw bytes as they go
  // out.
  velk_app_peer_queued(index, connection, needed);
  if (queued(out) > kVelkAppBackpressure) g_backpressure = true;
}

}  // namespace

void app_server_send_to_slot(velk_core*, int index, const uint8_t* payload, size_t length) {
  queue_frame(index, payload, length, -1);
}

// Like velk_app_send, but the bytes are charged to the connection they came from. Empty payloads
// and apps without a slot are ignored silently.
void velk_app_send_from_peer(velk_core*, const uint8_t app_id[32], const uint8_t* payload, size_t length,
                             int connection) {
  if (length == 0) return;
  int slot = velk_app_slot_of(app_id);
  if (slot >= 0) queue_frame(slot, payload, length, connection);
}

void velk_app_send(velk_core* core, const uint8_t app_id[32], const uint8_t* payload,
                   size_t length) {
  int slot = velk_app_slot_of(app_id);
  if (slot >= 0) app_server_send_to_slot(core, slot, payload, length);
}

// Every transport, the legacy server included, writes through the slot's
// queue, so a slow app never makes the core's thread wait.
void send_core_to_app(velk_core* core, const uint8_t app_id[32], const uint8_t* payload,
                      size_t length) {
  if (length == 0) {
    velk_log("send_core_to_app with data length 0!");
    return;
  }
  velk_app_send(core, app_id, payload, length);
}

uint64_t velk_app_slot_queued(int slot) { return valid(slot) ? queued(g_slots[slot].out) : 0; }

// Writes until the queue is empty or the descriptor takes no more, in which case the rest stays
// for the next round. Any other failure, a write of zero bytes included, marks the slot dead and
// discards what was pending.
void velk_app_slot_flush(int index) {
  if (!valid(index)) return;
  velk_app_slot& s = g_slots[index];
  velk_app_slot_output& out = s.out;
  while (queued(out) > 0 && !out.dead) {
    ssize_t n =
        velk_app_transport_write(s.transport, s.fd, out.buffer + out.read_offset, queued(out));
    if (n > 0) {
      out.read_offset += static_cast<uint64_t>(n);
      velk_app_peer_written(index, static_cast<uint64_t>(n));
      out.last_progress = velk_clock_wall_seconds();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    out.dead = 1;
  }
  // Reached with the queue empty or the slot dead; restarting at offset 0 spares the next frame a
  // compaction.
  out.read_offset = 0;
  out.write_offset = 0;
  velk_app_peer_slot_emptied(index);
  // A buffer that grew large in a burst is given back, while a smaller one is kept for reuse.
  if (out.capacity > kVelkAppBackpressure) {
    velk_platform_free(out.buffer);
    out.buffer = nullptr;
    out.capacity = 0;
  }
}

void velk_app_slots_flush_queued() {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    if (g_slots[i].connected && queued(g_slots[i].out) > 0) velk_app_slot_flush(i);
  }
}

void velk_app_slot_reset_output(int slot) {
  if (valid(slot)) drop_output(slot);
}

// `now` must come from the same wall clock in seconds as last_progress. Exactly
// kVelkAppStallSeconds without progress is still allowed, and an empty queue is not stalled unless
// the slot is dead.
bool velk_app_slot_stalled(int slot, int64_t now) {
  if (!valid(slot)) return false;
  const velk_app_slot_output& out = g_slots[slot].out;
  if (out.dead) return true;
  return queued(out) > 0 && now - out.last_progress > kVelkAppStallSeconds;
}

// Reading clears the flag, so a rise is reported once; it comes back only when another queued
// frame leaves a slot above the limit.
bool velk_app_output_backpressure() {
  bool raised = g_backpressure;
  g_backpressure = false;
  return raised;
}

// One slot above the mark is enough to hold this at false; free slots have empty queues and do not
// stand in the way.
bool velk_app_output_drained() {
  for (int i = 0; i < kVelkAppSlots; ++i) {
    if (queued(g_slots[i].out) > kVelkAppDrained) return false;
  }
  return true;
}
