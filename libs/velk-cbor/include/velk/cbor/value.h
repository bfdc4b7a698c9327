// The CBOR value model shared by the application side: nine kinds, integers
// over the full -2^64 .. 2^64-1 range, maps as ordered entry lists that may
// repeat keys. Values are plain data: copying copies deeply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velk::cbor {

class Value;

using Integer = __int128;  // holds -2^64 .. 2^64-1
using ByteString = std::vector<uint8_t>;
using Array = std::vector<Value>;
using Entry = std::pair<Value, Value>;
using Map = std::vector<Entry>;  // insertion order kept; keys may repeat

inline constexpr Integer kIntegerMin = -(static_cast<Integer>(1) << 64);
inline constexpr Integer kIntegerMax = (static_cast<Integer>(1) << 64) - 1;

struct Null {
  bool operator==(const Null&) const = default;
};

// A tag number and its one inner value.
class Tagged {
 public:
  Tagged(uint64_t number, Value inner);
  Tagged(const Tagged& other);
  Tagged& operator=(const Tagged& other);
  Tagged(Tagged&&) noexcept = default;
  Tagged& operator=(Tagged&&) noexcept = default;
  ~Tagged();

  uint64_t number() const { return number_; }
  const Value& inner() const { return *inner_; }
  Value& inner() { return *inner_; }

 private:
  uint64_t number_;
  std::unique_ptr<Value> inner_;  // never null
};

class Value {
 public:
  enum class Kind : uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

  Value() : v_(Null{}) {}  // null

  // Integers outside -2^64 .. 2^64-1 are refused by the encoder.
  static Value integer(Integer v) { return Value(std::in_place_index<0>, v); }
  static Value bytes(ByteString b) { return Value(std::in_place_index<1>, std::move(b)); }
  static Value bytes(const uint8_t* p, size_t n) { return Value(std::in_place_index<1>, p, p + n); }
  static Value floating(double d) { return Value(std::in_place_index<2>, d); }
  static Value text(std::string s) { return Value(std::in_place_index<3>, std::move(s)); }
  static Value boolean(bool b) { return Value(std::in_place_index<4>, b); }
  static Value null() { return Value(); }
  static Value tag(uint64_t number, Value inner);
  static Value array(Array a = {}) { return Value(std::in_place_index<7>, std::move(a)); }
  static Value map(Map m = {}) { return Value(std::in_place_index<8>, std::move(m)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_bytes() const { return kind() == Kind::Bytes; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_tag() const { return kind() == Kind::Tag; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_map() const { return kind() == Kind::Map; }

  // Accessors; calling one for another kind is a programming error (asserts
  // in debug builds, std::bad_variant_access otherwise).
  Integer as_integer() const { return std::get<0>(v_); }
  const ByteString& as_bytes() const { return std::get<1>(v_); }
  ByteString& as_bytes() { return std::get<1>(v_); }
  double as_float() const { return std::get<2>(v_); }
  const std::string& as_text() const { return std::get<3>(v_); }
  std::string& as_text() { return std::get<3>(v_); }
  bool as_bool() const { return std::get<4>(v_); }
  const Tagged& as_tag() const { return std::get<6>(v_); }
  Tagged& as_tag() { return std::get<6>(v_); }
  const Array& as_array() const { return std::get<7>(v_); }
  Array& as_array() { return std::get<7>(v_); }
  const Map& as_map() const { return std::get<8>(v_); }
  Map& as_map() { return std::get<8>(v_); }

  // First entry of a map whose key is the text `key`; null when absent or
  // when this is not a map.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Structural equality: same kind and content, map entries compared in
  // order; floats compare by bit pattern (NaN equals the same NaN, 0.0 and
  // -0.0 differ), matching their encodings.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<Integer, ByteString, double, std::string, bool,
                               Null, Tagged, Array, Map>;
  // Builds the content in place: no temporary variant to move from.
  template <size_t I, class... Args>
  explicit Value(std::in_place_index_t<I> i, Args&&... args) : v_(i, std::forward<Args>(args)...) {}

  Storage v_;
};

// RFC 8949 diagnostic notation: 1, -1, 1.5, h'0102', "text", [1, 2],
// {"a": 1}, 32("x"), true, null, NaN, Infinity.
std::string diagnostic(const Value& v);

}  // namespace velk::cbor
