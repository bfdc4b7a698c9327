#pragma once
// The edwards25519 group -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19).
//
// Representations (x = X/Z, y = Y/Z throughout):
//   ge_projective  (X, Y, Z)            enough for doubling
//   ge_extended    (X, Y, Z, T), T = XY/Z   enough for addition
//   ge_completed   (E, F, G, H): x = E/G, y = H/F, the raw output of the
//                  addition and doubling formulas before the final products,
//                  so a chain of doublings can skip computing T
//   ge_cached      (Y+X, Y-X, Z, 2dT)   a point prepared as addend
//   ge_niels       (y+x, y-x, 2dxy)     an affine addend (Z = 1), for tables
// The formulas are the a = -1 extended-coordinate ones of RFC 8032 5.1.4.
#include "fe25519.h"

namespace velk::core::curve25519 {

struct ge_projective { fe X, Y, Z; };
struct ge_extended { fe X, Y, Z, T; };
struct ge_completed { fe E, F, G, H; };
struct ge_cached { fe YplusX, YminusX, Z, T2d; };
struct ge_niels { fe yplusx, yminusx, xy2d; };

// d = -121665/121666, 2d, and sqrt(-1) = 2^((p-1)/4) mod p.
extern const fe kCurveD;
extern const fe kCurveD2;
extern const fe kSqrtM1;

inline void ge_identity(ge_extended& p) {
  fe_zero(p.X);
  fe_one(p.Y);
  fe_one(p.Z);
  fe_zero(p.T);
}

inline void ge_niels_identity(ge_niels& p) {
  fe_one(p.yplusx);
  fe_one(p.yminusx);
  fe_zero(p.xy2d);
}

inline void ge_to_projective(ge_projective& r, const ge_completed& p) {
  fe_mul(r.X, p.E, p.F);
  fe_mul(r.Y, p.G, p.H);
  fe_mul(r.Z, p.F, p.G);
}

inline void ge_to_extended(ge_extended& r, const ge_completed& p) {
  fe_mul(r.X, p.E, p.F);
  fe_mul(r.Y, p.G, p.H);
  fe_mul(r.Z, p.F, p.G);
  fe_mul(r.T, p.E, p.H);
}

inline void ge_to_projective(ge_projective& r, const ge_extended& p) {
  r.X = p.X;
  r.Y = p.Y;
  r.Z = p.Z;
}

inline void ge_to_cached(ge_cached& r, const ge_extended& p) {
  fe_add(r.YplusX, p.Y, p.X);
  fe_sub(r.YminusX, p.Y, p.X);
  fe_carry(r.YplusX);
  r.Z = p.Z;
  fe_mul(r.T2d, p.T, kCurveD2);
}

// r = 2p
inline void ge_double(ge_completed& r, const ge_projective& p) {
  fe a, b, c, s;
  fe_sq(a, p.X);
  fe_sq(b, p.Y);
  fe_sq(c, p.Z);
  fe_add(c, c, c);
  fe_add(s, p.X, p.Y);
  fe_sq(s, s);
  fe_add(r.H, a, b);
  fe_sub(r.E, r.H, s);
  fe_sub(r.G, a, b);
  fe_add(r.F, c, r.G);
}

// The shared tail of the addition formulas: given A = (Y1-X1)(Y2-X2),
// B = (Y1+X1)(Y2+X2), C = 2d T1 T2 and D = 2 Z1 Z2.
inline void ge_add_tail(ge_completed& r, const fe& a, const fe& b, const fe& c, const fe& d) {
  fe_sub(r.E, b, a);
  fe_sub(r.F, d, c);
  fe_add(r.G, d, c);
  fe_add(r.H, b, a);
}

// r = p + q
inline void ge_add(ge_completed& r, const ge_extended& p, const ge_cached& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.YminusX);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.YplusX);
  fe_mul(c, p.T, q.T2d);
  fe_mul(d, p.Z, q.Z);
  fe_add(d, d, d);
  ge_add_tail(r, a, b, c, d);
}

// r = p - q (q negated: Y+X and Y-X swap, T flips sign)
inline void ge_sub(ge_completed& r, const ge_extended& p, const ge_cached& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.YplusX);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.YminusX);
  fe_mul(c, p.T, q.T2d);
  fe_mul(d, p.Z, q.Z);
  fe_add(d, d, d);
  fe_sub(r.E, b, a);
  fe_add(r.F, d, c);
  fe_sub(r.G, d, c);
  fe_add(r.H, b, a);
}

// r = p + q for an affine addend.
inline void ge_add(ge_completed& r, const ge_extended& p, const ge_niels& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.yminusx);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.yplusx);
  fe_mul(c, p.T, q.xy2d);
  fe_add(d, p.Z, p.Z);
  ge_add_tail(r, a, b, c, d);
}

// r = p - q for an affine addend.
inline void ge_sub(ge_completed& r, const ge_extended& p, const ge_niels& q) {
  fe a, b, c, d, t;
  fe_sub(t, p.Y, p.X);
  fe_mul(a, t, q.yplusx);
  fe_add(t, p.Y, p.X);
  fe_mul(b, t, q.yminusx);
  fe_mul(c, p.T, q.xy2d);
  fe_add(d, p.Z, p.Z);
  fe_sub(r.E, b, a);
  fe_add(r.F, d, c);
  fe_sub(r.G, d, c);
  fe_add(r.H, b, a);
}

// Affine addend form of p (one inversion); for building tables.
void ge_to_niels(ge_niels& r, const ge_extended& p);

// RFC 8032 encoding: y little-endian, the sign of x in bit 255.
void ge_encode(uint8_t s[32], const ge_projective& p);

// RFC 8032 5.1.3 decoding. Returns 0 and sets p, or -1 when s is not the
// encoding of a curve point (y >= p, no square root, or x = 0 with the sign
// bit set).
int ge_decode(ge_extended& p, const uint8_t s[32]);

// The base point B of RFC 8032 (y = 4/5, x even).
const ge_extended& ge_base_point();

}  // namespace velk::core::curve25519
