#include "utf8_lossy.h"

namespace velk::keyslots::detail {
namespace {

// What a lead byte asks of its sequence: the length and the range of the
// second byte (no overlongs, no surrogates, nothing above U+10FFFF).
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xC2 && c <= 0xDF) return {2};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {3};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {4};
  return {};
}

// Bytes of the well-formed prefix at `i`: the whole sequence when valid,
// else its maximal broken prefix (at least 1), which becomes one U+FFFD.
std::size_t prefix_length(std::string_view s, std::size_t i, bool& valid) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  Lead l = lead(b(i));
  valid = false;
  if (l.length == 0) return 1;
  if (l.length == 1) {
    valid = true;
    return 1;
  }
  std::size_t k = 1;
  if (i + 1 < s.size() && b(i + 1) >= l.lo && b(i + 1) <= l.hi) {
    k = 2;
    while (k < l.length && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  }
  valid = k == l.length;
  return k;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    bool valid = false;
    std::size_t n = prefix_length(bytes, i, valid);
    if (valid) out.append(bytes.substr(i, n));
    else out += "\xEF\xBF\xBD";
    i += n;
  }
  return out;
}

}  // namespace velk::keyslots::detail
