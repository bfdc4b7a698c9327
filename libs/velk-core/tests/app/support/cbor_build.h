// A tiny CBOR encoder for test inputs (definite lengths), independent of the
// core's writer so tests never check the codec against itself.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace velk_test::cb {

using bytes = std::vector<uint8_t>;

// Builds CBOR items as byte vectors from the inside out. Values rest on head(), which puts the
// major type in the top three bits and the count or number in the shortest of five forms, most
// significant byte first: 500 gives low bits 25 and then 01 f4. Containers write their number of
// items or pairs and join the finished items with cat(), so no closing break byte is needed.
inline bytes head(uint8_t major, uint64_t n) {
  bytes out;
  uint8_t m = static_cast<uint8_t>(major << 5);
  if (n < 24) {
    out.push_back(m | static_cast<uint8_t>(n));
  } else if (n <= 0xff) {
    out = {static_cast<uint8_t>(m | 24), static_cast<uint8_t>(n)};
  } else if (n <= 0xffff) {
    out = {static_cast<uint8_t>(m | 25), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  } else if (n <= 0xffffffffull) {
    out = {static_cast<uint8_t>(m | 26)};
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  } else {
    out = {static_cast<uint8_t>(m | 27)};
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(n >> s));
  }
  return out;
}

inline bytes cat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline bytes uint(uint64_t n) { return head(0, n); }
// CBOR stores a negative as -1 minus its argument: neg(5) stores 4 and gives 0x24. n must be at
// least 1.
inline bytes neg(uint64_t n) { return head(1, n - 1); }  // -n
inline bytes blob(const bytes& b) { return cat(head(2, b.size()), b); }
inline bytes blob(size_t n, uint8_t fill) { return blob(bytes(n, fill)); }
inline bytes text(const std::string& s) {
  return cat(head(3, s.size()), bytes(s.begin(), s.end()));
}
inline bytes boolean(bool b) { return {static_cast<uint8_t>(b ? 0xf5 : 0xf4)}; }
inline bytes null() { return {0xf6}; }

inline bytes array(std::initializer_list<bytes> items) {
  bytes out = head(4, items.size());
  for (const bytes& i : items) out = cat(out, i);
  return out;
}

// Pairs keep the order given and duplicate keys stay in. The head counts pairs, not items.
inline bytes map(std::initializer_list<std::pair<std::string, bytes>> entries) {
  bytes out = head(5, entries.size());
  for (const auto& [k, v] : entries) out = cat(cat(out, text(k)), v);
  return out;
}

}  // namespace velk_test::cb
