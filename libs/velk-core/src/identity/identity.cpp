/*
 * Small helpers on identity records: a bounded text copy, the check for a local private key and
 * the reset of the join window.
 */
#include "velk/core/identity/identity.h"

#include <cstring>

void velk_copy_text(char* destination, size_t size, const char* text) {
  if (size == 0) return;
  // One byte is kept for the NUL: size 4 with "abcdef" copies 3 bytes.
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memcpy(destination, text, n);
  destination[n] = '\0';
}

uint8_t velk_identity_compute_local(const velk_identity& identity) {
  for (int i = 0; i < identity.signer_count && i < kVelkMaxSigners; ++i) {
    if (identity.signers[i].has_private_key) return 1;
  }
  return 0;
}

void velk_identity_close_join_window(velk_identity* identity) {
  if (identity == nullptr) return;
  identity->join_enabled = 0;
  std::memset(identity->join_code, 0, sizeof identity->join_code);
  identity->join_expiry = 0;
  identity->wrong_join_codes = 0;
}
