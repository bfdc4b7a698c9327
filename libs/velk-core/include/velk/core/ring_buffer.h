// Byte ring over caller memory, used for receive buffers. Never allocates;
// each call copies in at most two pieces.
#pragma once

#include <cstdint>

struct ring_buffer {
  uint32_t read_pos;
  uint32_t used;
  uint32_t capacity;
  uint8_t initialised;
  uint8_t* data;
};

void ring_buffer_init(ring_buffer* ring, uint8_t* memory, uint32_t capacity);
uint32_t ring_buffer_length(const ring_buffer* ring);
uint32_t ring_buffer_space(const ring_buffer* ring);
// Copies min(length, space) bytes and returns that count.
uint32_t ring_buffer_write(ring_buffer* ring, const uint8_t* bytes, uint32_t length);
// Moves min(length, used) bytes out and returns that count.
uint32_t ring_buffer_read(ring_buffer* ring, uint8_t* out, uint32_t length);
// Discards min(n, used) bytes from the front and returns that count.
uint32_t ring_buffer_skip(ring_buffer* ring, uint32_t n);
