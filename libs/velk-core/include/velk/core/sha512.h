#pragma once
// SHA-512 (FIPS 180-4) for the peer core. C-style vocabulary shared with the
// rest of the core: plain functions over caller-owned memory, int statuses.
#include <cstddef>
#include <cstdint>

// Lives on the caller's stack; no allocation anywhere.
struct sha512_context {
  uint64_t length;     // message bytes absorbed so far
  uint64_t state[8];   // chaining values
  size_t curlen;       // bytes waiting in buf
  uint8_t buf[128];    // partial block
};

// 0 on success, 1 for a null context (nothing is changed).
int sha512_init(sha512_context* ctx);

// 0 on success, 1 for a null context or null bytes (nothing is changed).
int sha512_update(sha512_context* ctx, const uint8_t* data, size_t len);

// Writes the digest and leaves ctx spent (call sha512_init to reuse it).
// 0 on success, 1 for a null context or output (nothing is written).
int sha512_final(sha512_context* ctx, uint8_t out[64]);

// One-shot digest. 0 on success; 1 for null bytes or output, and then out is
// left untouched.
int sha512(const uint8_t* data, size_t len, uint8_t out[64]);
