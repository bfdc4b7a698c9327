// Strict, bounded bencode for the DHT's messages.
//
// The reader accepts only canonical input: integers without leading zeros or
// "-0", byte-string lengths that fit the input, dictionary keys that are byte
// strings in strictly ascending order, nesting at most kMaxDepth deep and at
// most kMaxItems values in all. Byte strings are views into the input, which
// must outlive the decoded value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct velk_bvalue {
  enum class kind { integer, bytes, list, dict };
  kind type = kind::integer;
  bool negative = false;      // integer sign
  uint64_t magnitude = 0;     // integer absolute value
  std::string_view bytes;     // byte string
  std::vector<velk_bvalue> items;                              // list
  std::vector<std::pair<std::string_view, velk_bvalue>> entries;  // dict, sorted keys

  // Defined where velk_bvalue is complete: the dictionary's pair member holds
  // the type itself, which clang's standard library checks refuse in-class.
  velk_bvalue();
  velk_bvalue(const velk_bvalue&);
  velk_bvalue(velk_bvalue&&) noexcept;
  velk_bvalue& operator=(const velk_bvalue&);
  velk_bvalue& operator=(velk_bvalue&&) noexcept;
  ~velk_bvalue();

  // Dictionary lookup; null when absent or when this is not a dictionary.
  const velk_bvalue* find(std::string_view key) const;
  bool is_bytes() const { return type == kind::bytes; }
  bool is_unsigned() const { return type == kind::integer && !negative; }
};

inline constexpr int kBencodeMaxDepth = 8;
inline constexpr size_t kBencodeMaxItems = 512;

// The whole input must be exactly one value.
std::optional<velk_bvalue> velk_bdecode(std::span<const uint8_t> input);

// Canonical writer into a bounded buffer. The caller writes dictionary keys
// in sorted order. Once a write would pass the limit the writer stays failed.
class velk_bwriter {
 public:
  explicit velk_bwriter(size_t limit) : limit_(limit) {}
  velk_bwriter& integer(int64_t value);
  velk_bwriter& unsigned_integer(uint64_t value);
  velk_bwriter& bytes(std::string_view value);
  velk_bwriter& bytes(std::span<const uint8_t> value);
  velk_bwriter& key(std::string_view name) { return bytes(name); }
  velk_bwriter& begin_dict() { return raw("d"); }
  velk_bwriter& begin_list() { return raw("l"); }
  velk_bwriter& end() { return raw("e"); }
  bool ok() const { return ok_; }
  const std::string& data() const { return out_; }

 private:
  velk_bwriter& raw(std::string_view text);
  std::string out_;
  size_t limit_;
  bool ok_ = true;
};
