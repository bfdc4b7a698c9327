// Renders CBOR in a compact diagnostic notation for assertions, e.g.
// {"data": [1, h'ff'], "ack": 7}. Written independently of the core's reader
// so that tests do not check the codec with itself. Indefinite and definite
// containers render alike; malformed input renders as "<bad>".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace velk_test {

// Recursive descent over one byte vector: item() renders one value and calls itself for array
// elements, map keys and map values. pos_ only moves forward and bad_ is never cleared once set,
// so the helpers can return filler after a failure and leave the verdict to of().
class cbor_diag {
 public:
  static std::string of(const std::vector<uint8_t>& bytes) {
    cbor_diag d{bytes};
    std::string out = d.item();
    // Bytes left over after the first item also count as malformed, so two items in a row give
    // "<bad>".
    return d.bad_ || d.pos_ != bytes.size() ? "<bad>" : out;
  }

 private:
  explicit cbor_diag(const std::vector<uint8_t>& b) : b_(b) {}

  bool more() const { return pos_ < b_.size(); }
  uint8_t next() {
    if (!more()) {
      bad_ = true;
      return 0;
    }
    return b_[pos_++];
  }
  uint64_t argument(uint8_t info) {
    if (info < 24) return info;
    // Info 24 to 27 announces 1, 2, 4 or 8 big-endian bytes: 0x19 0x01 0x00 has info 25 and gives
    // 256. Info 28 to 31 leaves n at 0 and sets bad_.
    int n = info == 24 ? 1 : info == 25 ? 2 : info == 26 ? 4 : info == 27 ? 8 : 0;
    if (n == 0) bad_ = true;
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | next();
    return v;
  }
  bool at_break() {
    if (more() && b_[pos_] == 0xff) {
      ++pos_;
      return true;
    }
    return false;
  }
  std::string item() {
    if (bad_) return "";
    uint8_t head = next();
    uint8_t major = head >> 5, info = head & 31;
    bool indefinite = info == 31 && (major == 4 || major == 5);
    uint64_t v = indefinite ? 0 : argument(info);
    switch (major) {
      case 0: return std::to_string(v);
      case 1: return "-" + std::to_string(v + 1);
      case 2: {
        std::string s = "h'";
        for (uint64_t i = 0; i < v; ++i) {
          char hex[3];
          snprintf(hex, sizeof hex, "%02x", next());
          s += hex;
        }
        return s + "'";
      }
      case 3: {
        std::string s = "\"";
        for (uint64_t i = 0; i < v; ++i) s += static_cast<char>(next());
        return s + "\"";
      }
      case 4:
      case 5: {
        std::string s = major == 4 ? "[" : "{";
        // For a map, i counts pairs, not items. at_break() consumes the closing 0xff itself.
        for (uint64_t i = 0; indefinite ? !at_break() : i < v; ++i) {
          // Without this stop, a large declared count on truncated input would keep looping long
          // after the bytes ran out.
          if (bad_ || !more()) {
            bad_ = true;
            return "";
          }
          if (i > 0) s += ", ";
          s += item();
          if (major == 5) s += ": " + item();
        }
        return s + (major == 4 ? "]" : "}");
      }
      case 7:
        if (info == 20) return "false";
        if (info == 21) return "true";
        if (info == 22) return "null";
        [[fallthrough]];
      // Tags, floats and the remaining simple values have no rendering here and end as malformed.
      default:
        bad_ = true;
        return "";
    }
  }

  const std::vector<uint8_t>& b_;
  size_t pos_ = 0;
  bool bad_ = false;
};

// The short form the test assertions use.
inline std::string diag(const std::vector<uint8_t>& bytes) { return cbor_diag::of(bytes); }

}  // namespace velk_test
