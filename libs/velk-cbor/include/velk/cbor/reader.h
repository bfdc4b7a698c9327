// Zero-copy CBOR reader over a byte span. A Cursor stands on one item (or on
// the next element of a container being iterated); nothing is copied until a
// getter copies it. Every step checks bounds, and nesting deeper than the
// cursor's bound is refused, so hostile input can neither read past the span
// nor exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/cbor/format.h"

namespace velk::cbor {

struct ReadError {
  enum class Kind : uint8_t {
    Truncated,  // input ended inside an item
    Syntax,     // not well-formed CBOR at `offset`
    Semantic,   // well-formed but not what was asked for (type mismatch, ...)
    Depth,      // nesting bound exceeded
  };
  Kind kind;
  size_t offset;       // byte offset in the input where the failure was seen
  const char* detail;  // static text naming the failure

  // "unexpected end of input at offset N", "syntax error at offset N: ...",
  // "semantic error at offset N: ...", "nesting limit exceeded at offset N".
  std::string message() const;
};

// The head of one item.
struct Head {
  Major major;
  uint8_t info;      // additional information (low five bits)
  uint64_t arg;      // argument (length, count, value, tag, simple value or float bits); 0 if indefinite
  bool indefinite;   // info 31: indefinite string/container, or the break byte (major 7)
  uint8_t size;      // bytes taken by the head

  bool is_break() const { return major == Major::Simple && indefinite; }
};

// Reads the head at `pos`. Fails on truncation and on reserved or invalid
// additional information; the break byte is returned (is_break()).
Result<Head, ReadError> read_head(std::span<const uint8_t> in, size_t pos);

// Length of the first complete, well-formed item of `in` (bytes after it are
// ignored), with nesting bounded by `max_depth` containers and tags.
Result<size_t, ReadError> item_length(std::span<const uint8_t> in,
                                      unsigned max_depth = kDefaultMaxDepth);

class Cursor {
 public:
  Cursor() = default;
  // On the first item of `data`; at_end() once that one item is skipped.
  // `data` must outlive the cursor and every cursor made from it.
  explicit Cursor(std::span<const uint8_t> data, unsigned max_depth = kDefaultMaxDepth);

  std::span<const uint8_t> data() const { return {data_, size_}; }
  size_t position() const { return pos_; }
  // No more items here: a container's count is used up or its break byte is
  // reached (the break is not consumed); a top-level cursor has read its item.
  bool at_end() const;

  // Head of the item here; fails at the end.
  Result<Head, ReadError> head() const;
  // Moves past the item here, checking that it is well-formed.
  Result<void, ReadError> skip();
  // A cursor on the elements of the array or map here (a map's keys and
  // values alternate), or on the one inner item of a tag. Costs one level of
  // the nesting bound. This cursor does not move.
  Result<Cursor, ReadError> enter() const;

  // Typed getters of the item here; a different type fails with Semantic.
  Result<__int128, ReadError> integer() const;          // major 0 or 1
  Result<double, ReadError> floating() const;           // half, single or double
  Result<bool, ReadError> boolean() const;
  bool is_null() const;
  // Bytes of a definite-length byte or text string, inside the input.
  Result<std::span<const uint8_t>, ReadError> definite_string() const;
  // Appends a byte or text string, definite or chunked, to `out`.
  Result<void, ReadError> append_string(std::string& out) const;

  // The position and iteration state, so that a cursor can be kept in a
  // plain struct and rebuilt over the same data.
  struct State {
    size_t pos;
    uint64_t remaining;
    bool indefinite;
    unsigned depth_left;
  };
  State state() const { return {pos_, remaining_, indefinite_, depth_left_}; }
  Cursor(std::span<const uint8_t> data, const State& s);

 private:

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t pos_ = 0;
  uint64_t remaining_ = 0;   // items left in a definite container (or 1 at top level)
  bool indefinite_ = false;  // container ends at a break byte
  unsigned depth_left_ = 0;  // containers and tags that may still be entered
};

}  // namespace velk::cbor
