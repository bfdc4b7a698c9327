#pragma once
// Precomputed multiples of the base point B, built once on first use from B
// itself (thread-safe static initialisation) and constant afterwards.
#include "ge25519.h"

namespace velk::core::curve25519 {

// Rows of the fixed-base comb: row i holds j * 256^i * B for j = 1..8.
constexpr int kBaseRows = 32;
constexpr int kBaseRowSize = 8;
using BaseCombTable = ge_niels[kBaseRows][kBaseRowSize];
const BaseCombTable& ge_base_comb_table();

// Odd multiples B, 3B, ..., 127B for the width-8 window of verification.
constexpr int kBaseOddWindow = 8;
constexpr int kBaseOddCount = 1 << (kBaseOddWindow - 2);
using BaseOddTable = ge_niels[kBaseOddCount];
const BaseOddTable& ge_base_odd_multiples();

}  // namespace velk::core::curve25519
