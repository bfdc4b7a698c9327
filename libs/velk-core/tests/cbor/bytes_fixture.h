// Hex helpers for the CBOR layer's byte-level tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::core::test {

// Converts between hex text and bytes. unhex() keeps a high digit in hi until its partner arrives
// and skips characters that are not hex digits, so spaces may group the input; an unpaired last
// digit is dropped. hex() writes two lowercase digits per byte, 0x0A becoming "0a".
inline std::vector<uint8_t> unhex(std::string_view h) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string hex(const uint8_t* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

}  // namespace velk::core::test
