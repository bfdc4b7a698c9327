/*
 * A byte queue in memory that the caller supplies, kept as a read position and a used count from
 * which the write position follows. Writes and reads move as much as fits or is held and return
 * that count, so callers must expect less than they asked for.
 */
#include "velk/core/ring_buffer.h"

#include <algorithm>
#include <cstring>

void ring_buffer_init(ring_buffer* ring, uint8_t* memory, uint32_t capacity) {
  ring->read_pos = 0;
  ring->used = 0;
  ring->capacity = capacity;
  ring->initialised = 1;
  ring->data = memory;
}

uint32_t ring_buffer_length(const ring_buffer* ring) { return ring->used; }
uint32_t ring_buffer_space(const ring_buffer* ring) { return ring->capacity - ring->used; }

uint32_t ring_buffer_write(ring_buffer* ring, const uint8_t* bytes, uint32_t length) {
  uint32_t count = std::min(length, ring_buffer_space(ring));
  // Also keeps a zero capacity away from the modulo below.
  if (count == 0) return 0;
  // With capacity 8, read_pos 6 and used 1, writing 3 bytes starts at 7: one byte goes there and
  // two wrap to 0.
  uint32_t write_pos = (ring->read_pos + ring->used) % ring->capacity;
  uint32_t first = std::min(count, ring->capacity - write_pos);
  memcpy(ring->data + write_pos, bytes, first);
  memcpy(ring->data, bytes + first, count - first);
  ring->used += count;
  return count;
}

uint32_t ring_buffer_read(ring_buffer* ring, uint8_t* out, uint32_t length) {
  uint32_t count = std::min(length, ring->used);
  if (count == 0) return 0;
  uint32_t first = std::min(count, ring->capacity - ring->read_pos);
  memcpy(out, ring->data + ring->read_pos, first);
  memcpy(out + first, ring->data, count - first);
  ring->read_pos = (ring->read_pos + count) % ring->capacity;
  ring->used -= count;
  return count;
}

uint32_t ring_buffer_skip(ring_buffer* ring, uint32_t n) {
  uint32_t count = std::min(n, ring->used);
  if (count == 0) return 0;
  ring->read_pos = (ring->read_pos + count) % ring->capacity;
  ring->used -= count;
  return count;
}
