#pragma once
// Ed25519 (RFC 8032 PureEdDSA) for the peer core.
//
// Keys: public key 32 bytes; private key 64 bytes = seed || public key.
// Signature: 64 bytes = R || S (S little-endian).
//
// Verification is deliberately looser than the strict libraries, so that it
// accepts exactly what the other nodes of the network accept: S in [L, 2^253)
// passes, small-order public keys pass, and the check is the cofactorless
// R == S*B - k*A.
// Only a last signature byte >= 0x20 and an undecodable public key are
// refused up front.
#include <cstddef>
#include <cstdint>

// pub = encoding of a*B with a the clamped low half of SHA-512(seed);
// priv = seed || pub.
void ed25519_create_keypair(uint8_t pub[32], uint8_t priv[64], const uint8_t seed[32]);

// Deterministic signature. The public key is taken from priv[32..64) as is,
// so a private key whose halves do not match yields unverifiable signatures.
// msg may be null when len is 0.
void ed25519_sign(uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t priv[64]);

// 1 when sig is a valid signature of msg under pub, 0 otherwise (no logging).
int ed25519_verify(const uint8_t sig[64], const uint8_t* msg, size_t len, const uint8_t pub[32]);
