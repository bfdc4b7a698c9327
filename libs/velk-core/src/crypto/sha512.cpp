// SHA-512 as FIPS 180-4 defines it: 128-byte blocks, 80 rounds, a 128-bit
// bit-length in the padding.
#include "velk/core/sha512.h"

#include <cstring>

namespace {

// First 64 bits of the fractional parts of the square roots of the first
// eight primes.
constexpr uint64_t kInitialState[8] = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL,
    0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
    0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// First 64 bits of the fractional parts of the cube roots of the first
// eighty primes.
constexpr uint64_t kRoundConstants[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL,
    0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
    0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL,
    0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL,
    0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
    0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL,
    0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL,
    0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
    0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL,
    0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL,
    0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
    0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL,
    0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL,
    0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
    0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL,
    0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL,
    0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
    0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL,
    0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL,
    0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
    0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

constexpr size_t kBlockSize = 128;
constexpr size_t kLengthFieldSize = 16;

// n must be 1 to 63, as in the calls here: n = 0 would shift by 64, which is undefined.
inline uint64_t rotr(uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

inline void store_be64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// Folds one 128-byte block into state. The additions wrap modulo 2^64, which the algorithm relies
// on.
void compress(uint64_t state[8], const uint8_t block[kBlockSize]) {
  uint64_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be64(block + 8 * t);
  // Words 16 to 79 mix four earlier ones, the nearest two back and the farthest sixteen back, so
  // they must be filled in ascending order.
  for (int t = 16; t < 80; ++t) {
    const uint64_t s0 = rotr(w[t - 15], 1) ^ rotr(w[t - 15], 8) ^ (w[t - 15] >> 7);
    const uint64_t s1 = rotr(w[t - 2], 19) ^ rotr(w[t - 2], 61) ^ (w[t - 2] >> 6);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int t = 0; t < 80; ++t) {
    const uint64_t big_s1 = rotr(e, 14) ^ rotr(e, 18) ^ rotr(e, 41);
    // Each bit of e picks the bit of f when 1 and of g when 0; maj below takes the value that at
    // least two of a, b and c share.
    const uint64_t ch = (e & f) ^ (~e & g);
    const uint64_t t1 = h + big_s1 + ch + kRoundConstants[t] + w[t];
    const uint64_t big_s0 = rotr(a, 28) ^ rotr(a, 34) ^ rotr(a, 39);
    const uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
    const uint64_t t2 = big_s0 + maj;
    // The shift runs from h down to a so that each variable is read before it is overwritten; only
    // e and a receive new sums.
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the old state back makes the block step hard to run backwards; the rounds alone can be
  // inverted.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

}  // namespace

// Must run before the first update, and again before a context is reused after sha512_final, which
// does not restore state and length.
int sha512_init(sha512_context* ctx) {
  if (ctx == nullptr) return 1;
  ctx->length = 0;
  ctx->curlen = 0;
  std::memcpy(ctx->state, kInitialState, sizeof kInitialState);
  return 0;
}

// Returns 0, or 1 for a null pointer, even when len is 0. On return curlen is below 128 again, so
// sha512_final has room in buf for its padding byte.
int sha512_update(sha512_context* ctx, const uint8_t* data, size_t len) {
  if (ctx == nullptr || data == nullptr) return 1;
  ctx->length += len;
  if (ctx->curlen > 0) {
    // With 100 bytes held and 50 coming in, take is 28: the block fills and is compressed, and the
    // other 22 end up in buf.
    const size_t take = len < kBlockSize - ctx->curlen ? len : kBlockSize - ctx->curlen;
    std::memcpy(ctx->buf + ctx->curlen, data, take);
    ctx->curlen += take;
    data += take;
    len -= take;
    if (ctx->curlen < kBlockSize) return 0;
    compress(ctx->state, ctx->buf);
    ctx->curlen = 0;
  }
  // Whole blocks are compressed straight from the caller's memory; only the tail, 0 to 127 bytes,
  // is copied.
  for (; len >= kBlockSize; data += kBlockSize, len -= kBlockSize) compress(ctx->state, data);
  std::memcpy(ctx->buf, data, len);
  ctx->curlen = len;
  return 0;
}

int sha512_final(sha512_context* ctx, uint8_t out[64]) {
  if (ctx == nullptr || out == nullptr) return 1;
  // The length field counts bits in 128 bits; our byte counter covers the
  // low 67 of them.
  const uint64_t bits_low = ctx->length << 3;
  // The top three bits of the byte count are what the shift by 3 pushes out of the low word.
  const uint64_t bits_high = ctx->length >> 61;
  ctx->buf[ctx->curlen++] = 0x80;
  // The length needs the last 16 bytes. 111 held bytes become 112 with 0x80 and still fit; 112
  // become 113, so this block is filled with zeros and the length goes into another one.
  if (ctx->curlen > kBlockSize - kLengthFieldSize) {
    std::memset(ctx->buf + ctx->curlen, 0, kBlockSize - ctx->curlen);
    compress(ctx->state, ctx->buf);
    ctx->curlen = 0;
  }
  std::memset(ctx->buf + ctx->curlen, 0, kBlockSize - kLengthFieldSize - ctx->curlen);
  store_be64(ctx->buf + kBlockSize - 16, bits_high);
  store_be64(ctx->buf + kBlockSize - 8, bits_low);
  compress(ctx->state, ctx->buf);
  for (int i = 0; i < 8; ++i) store_be64(out + 8 * i, ctx->state[i]);
  ctx->curlen = 0;
  return 0;
}

int sha512(const uint8_t* data, size_t len, uint8_t out[64]) {
  if (data == nullptr || out == nullptr) return 1;
  sha512_context ctx;
  sha512_init(&ctx);
  // The results of these two calls can be ignored: the pointers they check are known to be
  // non-null here.
  sha512_update(&ctx, data, len);
  return sha512_final(&ctx, out);
}
