/*
 * Reads and writes bencode. velk_bdecode runs a recursive descent over the input and accepts it
 * only when one value in strict form spans all of it. Decoded byte strings are views into the
 * input, so that buffer must outlive the result. velk_bwriter builds its text through raw, which
 * enforces the size limit.
 */
#include "velk/core/dht/bencode.h"

#include <algorithm>
#include <charconv>

velk_bvalue::velk_bvalue() = default;
velk_bvalue::velk_bvalue(const velk_bvalue&) = default;
velk_bvalue::velk_bvalue(velk_bvalue&&) noexcept = default;
velk_bvalue& velk_bvalue::operator=(const velk_bvalue&) = default;
velk_bvalue& velk_bvalue::operator=(velk_bvalue&&) noexcept = default;
velk_bvalue::~velk_bvalue() = default;

// The pointer refers into entries and is good until they change. Decoded keys are strictly
// ascending, so there the first match is the only one.
const velk_bvalue* velk_bvalue::find(std::string_view key) const {
  if (type != kind::dict) return nullptr;
  for (const auto& [k, v] : entries) {
    if (k == key) return &v;
  }
  return nullptr;
}

namespace {

class decoder {
 public:
  explicit decoder(std::span<const uint8_t> in)
      : text_(reinterpret_cast<const char*>(in.data()), in.size()) {}

  bool value(velk_bvalue& out, int depth) {
    // count_ runs over the whole tree, not per container, and dictionary keys are not counted.
    if (pos_ >= text_.size() || ++count_ > kBencodeMaxItems) return false;
    const char c = text_[pos_];
    if (c == 'i') return integer(out);
    if (c >= '0' && c <= '9') {
      out.type = velk_bvalue::kind::bytes;
      return string(out.bytes);
    }
    if (c != 'l' && c != 'd') return false;
    // The outermost value has depth 0. The bound limits the recursion; a string or integer may
    // still sit one level below the deepest container.
    if (depth >= kBencodeMaxDepth) return false;
    ++pos_;
    if (c == 'l') {
      out.type = velk_bvalue::kind::list;
      while (pos_ < text_.size() && text_[pos_] != 'e') {
        out.items.emplace_back();
        if (!value(out.items.back(), depth + 1)) return false;
      }
    } else {
      out.type = velk_bvalue::kind::dict;
      while (pos_ < text_.size() && text_[pos_] != 'e') {
        std::string_view key;
        if (!string(key)) return false;
        // Keys must rise strictly, which refuses duplicates as well as wrong order.
        if (!out.entries.empty() && !(out.entries.back().first < key)) return false;
        out.entries.emplace_back(key, velk_bvalue{});
        if (!value(out.entries.back().second, depth + 1)) return false;
      }
    }
    if (pos_ >= text_.size()) return false;
    ++pos_;  // 'e'
    return true;
  }

  bool at_end() const { return pos_ == text_.size(); }

 private:
  // Canonical unsigned decimal: no sign, no leading zero (except "0").
  bool digits(size_t end, uint64_t& out) {
    if (end == pos_) return false;
    if (text_[pos_] == '0' && end - pos_ > 1) return false;
    auto [p, ec] = std::from_chars(text_.data() + pos_, text_.data() + end, out);
    // The pointer test refuses "12x", where parsing stops at the x; a number above 2^64 - 1 is
    // reported through ec.
    if (ec != std::errc() || p != text_.data() + end) return false;
    pos_ = end;
    return true;
  }

  bool integer(velk_bvalue& out) {
    ++pos_;  // 'i'
    out.type = velk_bvalue::kind::integer;
    if (pos_ < text_.size() && text_[pos_] == '-') {
      out.negative = true;
      ++pos_;
    }
    const size_t end = text_.find('e', pos_);
    if (end == std::string_view::npos || !digits(end, out.magnitude)) return false;
    // Zero has one form, so i-0e is refused.
    if (out.negative && out.magnitude == 0) return false;
    ++pos_;  // 'e'
    return true;
  }

  bool string(std::string_view& out) {
    const size_t colon = text_.find(':', pos_);
    uint64_t length = 0;
    // 20 digits are enough for the largest uint64_t.
    if (colon == std::string_view::npos || colon - pos_ > 20 || !digits(colon, length)) return false;
    ++pos_;  // ':'
    // Compared with what is left rather than added to pos_, since a huge length could wrap the
    // sum.
    if (length > text_.size() - pos_) return false;
    out = text_.substr(pos_, length);
    pos_ += length;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  size_t count_ = 0;
};

}  // namespace

std::optional<velk_bvalue> velk_bdecode(std::span<const uint8_t> input) {
  decoder d(input);
  velk_bvalue out;
  if (!d.value(out, 0) || !d.at_end()) return std::nullopt;
  return out;
}

// After the first piece that does not fit, ok_ stays false and later pieces are dropped, even ones
// that would fit. out_ may then end inside a value, such as after "i".
velk_bwriter& velk_bwriter::raw(std::string_view text) {
  if (!ok_ || out_.size() + text.size() > limit_) {
    ok_ = false;
    return *this;
  }
  out_.append(text);
  return *this;
}

velk_bwriter& velk_bwriter::integer(int64_t value) {
  return raw("i").raw(std::to_string(value)).raw("e");
}

velk_bwriter& velk_bwriter::unsigned_integer(uint64_t value) {
  return raw("i").raw(std::to_string(value)).raw("e");
}

velk_bwriter& velk_bwriter::bytes(std::string_view value) {
  return raw(std::to_string(value.size())).raw(":").raw(value);
}

velk_bwriter& velk_bwriter::bytes(std::span<const uint8_t> value) {
  return bytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}
