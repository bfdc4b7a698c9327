// Ed25519 (RFC 8032 5.1, PureEdDSA, no context) with the core's verification
// rules: S only needs to be below 2^253, small-order keys are allowed, and the
// equation is the cofactorless one.
#include "velk/core/ed25519.h"

#include <cstring>

#include "ge25519.h"
#include "sc25519.h"
#include "scalarmult.h"
#include "velk/core/sha512.h"

using namespace velk::core::curve25519;

namespace {

// Secret intermediates are wiped through a volatile pointer so the stores
// are not optimised away.
void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n-- > 0) *v++ = 0;
}

void clamp(uint8_t a[32]) {
  a[0] &= 248;
  a[31] &= 63;
  a[31] |= 64;
}

// k = SHA-512(R || public key || message) mod L
void challenge(uint8_t k[32], const uint8_t r[32], const uint8_t pub[32], const uint8_t* msg, size_t len) {
  uint8_t digest[64];
  sha512_context ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, r, 32);
  sha512_update(&ctx, pub, 32);
  if (len > 0) sha512_update(&ctx, msg, len);
  sha512_final(&ctx, digest);
  sc_reduce(k, digest);
}

}  // namespace

void ed25519_create_keypair(uint8_t pub[32], uint8_t priv[64], const uint8_t seed[32]) {
  uint8_t h[64];
  sha512(seed, 32, h);
  clamp(h);
  ge_extended a_point;
  ge_scalarmult_base(a_point, h);
  ge_projective p;
  ge_to_projective(p, a_point);
  uint8_t encoded[32];
  ge_encode(encoded, p);
  std::memmove(priv, seed, 32);  // seed may live inside priv
  std::memcpy(priv + 32, encoded, 32);
  std::memcpy(pub, encoded, 32);
  wipe(h, sizeof h);
  wipe(&a_point, sizeof a_point);
}

void ed25519_sign(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t priv[64]) {
  if (msg == nullptr && len != 0) {
    // A caller error; an all-zero signature never verifies, whereas hashing
    // nothing would sign the empty message instead.
    std::memset(sig, 0, 64);
    return;
  }
  uint8_t h[64];
  sha512(priv, 32, h);
  clamp(h);

  uint8_t nonce_digest[64], r[32];
  sha512_context ctx;
  sha512_init(&ctx);
  sha512_update(&ctx, h + 32, 32);
  if (len > 0) sha512_update(&ctx, msg, len);
  sha512_final(&ctx, nonce_digest);
  sc_reduce(r, nonce_digest);

  ge_extended r_point;
  ge_scalarmult_base(r_point, r);
  ge_projective rp;
  ge_to_projective(rp, r_point);
  uint8_t r_encoded[32];
  ge_encode(r_encoded, rp);

  // The public key half of priv is used as stored, not recomputed.
  uint8_t k[32], s[32];
  challenge(k, r_encoded, priv + 32, msg, len);
  sc_muladd(s, k, h, r);

  std::memcpy(sig, r_encoded, 32);
  std::memcpy(sig + 32, s, 32);
  wipe(h, sizeof h);
  wipe(nonce_digest, sizeof nonce_digest);
  wipe(r, sizeof r);
  wipe(&r_point, sizeof r_point);
  wipe(&rp, sizeof rp);
}

int ed25519_verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pub[32]) {
  if (sig == nullptr || pub == nullptr || (msg == nullptr && len != 0)) return 0;
  // S >= 2^253 is refused; S in [L, 2^253) is deliberately not.
  if ((sig[63] & 0xe0) != 0) return 0;
  ge_extended a_point;
  if (ge_decode(a_point, pub) != 0) return 0;
  // R' = S*B - k*A, computed as k*(-A) + S*B.
  fe_neg(a_point.X, a_point.X);
  fe_neg(a_point.T, a_point.T);

  uint8_t k[32];
  challenge(k, sig, pub, msg, len);
  ge_projective r_check;
  ge_double_scalarmult_vartime(r_check, k, a_point, sig + 32);
  uint8_t r_encoded[32];
  ge_encode(r_encoded, r_check);
  return std::memcmp(r_encoded, sig, 32) == 0 ? 1 : 0;
}
