#include "base_table.h"

namespace velk::core::curve25519 {

namespace {

void add_points(ge_extended& r, const ge_extended& p, const ge_extended& q) {
  ge_cached qc;
  ge_to_cached(qc, q);
  ge_completed t;
  ge_add(t, p, qc);
  ge_to_extended(r, t);
}

void double_point(ge_extended& r, const ge_extended& p) {
  ge_projective pp;
  ge_to_projective(pp, p);
  ge_completed t;
  ge_double(t, pp);
  ge_to_extended(r, t);
}

struct BaseCombHolder {
  BaseCombTable rows;
  BaseCombHolder() {
    ge_extended row_base = ge_base_point();  // 256^i * B
    for (int i = 0; i < kBaseRows; ++i) {
      ge_extended multiple = row_base;
      ge_to_niels(rows[i][0], multiple);
      for (int j = 1; j < kBaseRowSize; ++j) {
        add_points(multiple, multiple, row_base);
        ge_to_niels(rows[i][j], multiple);
      }
      for (int k = 0; k < 8; ++k) double_point(row_base, row_base);
    }
  }
};

struct BaseOddHolder {
  BaseOddTable points;
  BaseOddHolder() {
    const ge_extended& b = ge_base_point();
    ge_extended twice, multiple = b;
    double_point(twice, b);
    ge_to_niels(points[0], multiple);
    for (int j = 1; j < kBaseOddCount; ++j) {
      add_points(multiple, multiple, twice);
      ge_to_niels(points[j], multiple);
    }
  }
};

}  // namespace

const BaseCombTable& ge_base_comb_table() {
  static const BaseCombHolder holder;
  return holder.rows;
}

const BaseOddTable& ge_base_odd_multiples() {
  static const BaseOddHolder holder;
  return holder.points;
}

}  // namespace velk::core::curve25519
