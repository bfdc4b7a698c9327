// What every fuzz target shares: a check that aborts (so both libFuzzer and
// the corpus replay report it), and a reader that splits one input into the
// parts a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace velk_fuzz {

inline void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

// Consumes an input from the front: single bytes for choices, and
// length-prefixed pieces (one length byte) for the parts of a composite input.
class input_reader {
 public:
  input_reader(const uint8_t* data, size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::span<const uint8_t> rest() const { return rest_; }

  uint8_t byte() {
    if (rest_.empty()) return 0;
    uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }

  // Up to `n` bytes.
  std::span<const uint8_t> take(size_t n) {
    if (n > rest_.size()) n = rest_.size();
    auto part = rest_.first(n);
    rest_ = rest_.subspan(n);
    return part;
  }

  // One length byte, then up to that many bytes.
  std::span<const uint8_t> piece() { return take(byte()); }

  std::string_view text(std::span<const uint8_t> bytes) const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace velk_fuzz
