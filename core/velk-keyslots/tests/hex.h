// Hex helpers for the tests' vectors and golden bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::keyslots::test {

// Pairs up hex digits, high half first, and skips every other character, even in the middle of a
// pair. A digit left over at the end is dropped: "4f a" gives the single byte 0x4F.
inline std::vector<unsigned char> unhex(std::string_view hex) {
  std::vector<unsigned char> out;
  // -1 means that no high digit is waiting, since 0 is a valid digit value.
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // spaces and line breaks in the vectors
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<unsigned char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The copy is made before `u` goes away, so the result owns its bytes.
inline std::vector<std::byte> unhex_bytes(std::string_view hex) {
  auto u = unhex(hex);
  return {reinterpret_cast<std::byte*>(u.data()), reinterpret_cast<std::byte*>(u.data()) + u.size()};
}

inline std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    // Two digits per byte keep leading zeros: 0x0F becomes "0f".
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

inline std::string hex(std::span<const std::byte> b) {
  return hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

inline std::string hex(const std::vector<unsigned char>& b) { return hex(b.data(), b.size()); }

// Takes exactly s.size() bytes, with no terminating zero added.
inline std::vector<std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

}  // namespace velk::keyslots::test
