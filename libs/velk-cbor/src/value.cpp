/*
 * Gives Tagged deep-copy ownership of its inner Value, and Value its tag construction, text-key
 * lookup and recursive equality.
 */
#include "velk/cbor/value.h"

#include <bit>

namespace velk::cbor {

Tagged::Tagged(uint64_t number, Value inner)
    : number_(number), inner_(std::make_unique<Value>(std::move(inner))) {}

Tagged::Tagged(const Tagged& other)
    : number_(other.number_), inner_(std::make_unique<Value>(*other.inner_)) {}

Tagged& Tagged::operator=(const Tagged& other) {
  if (this != &other) {
    number_ = other.number_;
    // The copy is complete before the old inner value is released, so other may even be nested
    // inside this one.
    inner_ = std::make_unique<Value>(*other.inner_);
  }
  return *this;
}

Tagged::~Tagged() = default;

Value Value::tag(uint64_t number, Value inner) {
  return Value(std::in_place_index<6>, number, std::move(inner));
}

// Scans in entry order, so the first of repeated keys wins; nullptr means a non-map or no such
// text key.
const Value* Value::find(std::string_view key) const {
  if (!is_map()) return nullptr;
  for (const auto& [k, v] : as_map()) {
    if (k.is_text() && k.as_text() == key) return &v;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Integer: return a.as_integer() == b.as_integer();
    case Value::Kind::Bytes: return a.as_bytes() == b.as_bytes();
    case Value::Kind::Float:
      // Comparing bit patterns makes a NaN equal to itself and keeps 0.0 apart from -0.0.
      return std::bit_cast<uint64_t>(a.as_float()) == std::bit_cast<uint64_t>(b.as_float());
    case Value::Kind::Text: return a.as_text() == b.as_text();
    case Value::Kind::Bool: return a.as_bool() == b.as_bool();
    case Value::Kind::Null: return true;
    case Value::Kind::Tag:
      return a.as_tag().number() == b.as_tag().number() && a.as_tag().inner() == b.as_tag().inner();
    case Value::Kind::Array: return a.as_array() == b.as_array();
    // Entries are compared in the order held: {1: 2, 3: 4} differs from {3: 4, 1: 2}.
    case Value::Kind::Map: return a.as_map() == b.as_map();
  }
  return false;
}

}  // namespace velk::cbor
