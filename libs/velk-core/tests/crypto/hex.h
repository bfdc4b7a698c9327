/*
 * Converts between bytes and lowercase hex so tests can state constants as text and compare
 * buffers as strings.
 */
#pragma once
// Hex helpers for the crypto tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::test {

inline std::vector<uint8_t> from_hex(std::string_view hex) {
  // Input must be lowercase hex: nothing is checked, and 'A' would give 234 instead of 10. An odd
  // last digit is dropped.
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    return static_cast<uint8_t>(c - 'a' + 10);
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

inline std::string to_hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace velk::core::test
