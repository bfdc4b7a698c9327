/*
 * Reads CBOR in place through a Cursor, a position within one container level of a byte range.
 * head and the typed getters look at the current item without moving, skip checks the whole item
 * and steps past it, and enter returns a separate cursor over the contents of an array, map or
 * tag. The parent does not follow its child, so getting past a container takes a skip on the
 * parent. The decoding of heads and the scanning of items are left to the detail functions.
 */
#include "velk/cbor/reader.h"

#include <bit>
#include <string>

#include "float_bits.h"
#include "item_scan.h"

namespace velk::cbor {
namespace {

Err<ReadError> fail(ReadError::Kind kind, size_t offset, const char* detail) {
  return err(ReadError{kind, offset, detail});
}

Err<ReadError> mismatch(size_t offset, const char* detail) {
  return fail(ReadError::Kind::Semantic, offset, detail);
}

}  // namespace

std::string ReadError::message() const {
  const std::string at = std::to_string(offset);
  switch (kind) {
    case Kind::Truncated: return "unexpected end of input at offset " + at;
    case Kind::Syntax: return "syntax error at offset " + at + ": " + detail;
    case Kind::Semantic: return "semantic error at offset " + at + ": " + detail;
    case Kind::Depth: return "nesting limit exceeded at offset " + at;
  }
  return "read error at offset " + at;
}

Result<Head, ReadError> read_head(std::span<const uint8_t> in, size_t pos) {
  return detail::read_head(in.data(), in.size(), pos);
}

Result<size_t, ReadError> item_length(std::span<const uint8_t> in, unsigned max_depth) {
  return detail::skip_item(in.data(), in.size(), 0, max_depth);
}

// Starts as a level of exactly one item, so at_end turns true after the first skip. Only a pointer
// and a size are kept, so the bytes must outlive the cursor and those entered from it.
Cursor::Cursor(std::span<const uint8_t> data, unsigned max_depth)
    : data_(data.data()), size_(data.size()), remaining_(1), depth_left_(max_depth) {}

Cursor::Cursor(std::span<const uint8_t> data, const State& s)
    : data_(data.data()),
      size_(data.size()),
      pos_(s.pos),
      remaining_(s.remaining),
      indefinite_(s.indefinite),
      depth_left_(s.depth_left) {}

bool Cursor::at_end() const {
  // Running out of input before the break is not an end: at_end stays false, and the next read
  // reports Truncated.
  if (indefinite_) return pos_ < size_ && data_[pos_] == kBreak;
  return remaining_ == 0;
}

Result<Head, ReadError> Cursor::head() const {
  if (at_end()) return mismatch(pos_, "no item at the end of a container");
  auto h = detail::read_head(data_, size_, pos_);
  if (h && h->is_break()) return fail(ReadError::Kind::Syntax, pos_, "unexpected break");
  return h;
}

Result<void, ReadError> Cursor::skip() {
  if (at_end()) return mismatch(pos_, "no item at the end of a container");
  auto end = detail::skip_item(data_, size_, pos_, depth_left_);
  if (!end) return err(end.error());
  // The position moves only after the whole item has scanned, so a failed skip leaves the cursor
  // where it was.
  pos_ = *end;
  if (!indefinite_) --remaining_;
  return {};
}

Result<Cursor, ReadError> Cursor::enter() const {
  auto h = head();
  if (!h) return err(h.error());
  const size_t body = pos_ + h->size;
  State s{body, 0, h->indefinite, 0};
  switch (h->major) {
    case Major::Array:
    case Major::Map:
      // Every element takes at least one byte: a count beyond the input is a
      // truncation, and bounding it here keeps the doubled map count exact.
      if (!h->indefinite && h->arg > size_ - body) return fail(ReadError::Kind::Truncated, size_, "");
      // A map counts keys and values as separate items: two pairs give remaining = 4, and each key
      // and value takes its own skip.
      s.remaining = h->major == Major::Map ? 2 * h->arg : h->arg;
      break;
    case Major::Tag:
      s.remaining = 1;
      break;
    default:
      return mismatch(pos_, "not an array, map or tag");
  }
  if (depth_left_ == 0) return fail(ReadError::Kind::Depth, pos_, "");
  s.depth_left = depth_left_ - 1;
  return Cursor({data_, size_}, s);
}

Result<__int128, ReadError> Cursor::integer() const {
  auto h = head();
  if (!h) return err(h.error());
  if (h->major == Major::Unsigned) return static_cast<__int128>(h->arg);
  // Negative heads store -1 - value, so arg 499 reads as -500. The 128-bit type holds the full
  // range down to -2^64.
  if (h->major == Major::Negative) return -1 - static_cast<__int128>(h->arg);
  return mismatch(pos_, "not an integer");
}

Result<double, ReadError> Cursor::floating() const {
  auto h = head();
  if (!h) return err(h.error());
  if (h->major == Major::Simple) {
    switch (h->info) {
      case kInfo2: return half_to_double(static_cast<uint16_t>(h->arg));
      case kInfo4: return single_to_double(static_cast<uint32_t>(h->arg));
      case kInfo8: return std::bit_cast<double>(h->arg);
      default: break;
    }
  }
  return mismatch(pos_, "not a float");
}

Result<bool, ReadError> Cursor::boolean() const {
  auto h = head();
  if (!h) return err(h.error());
  if (h->major == Major::Simple && h->info == kSimpleFalse) return false;
  if (h->major == Major::Simple && h->info == kSimpleTrue) return true;
  return mismatch(pos_, "not a boolean");
}

// Gives false on a read error or at the end too, so false does not prove that another item
// follows.
bool Cursor::is_null() const {
  auto h = head();
  return h && h->major == Major::Simple && h->info == kSimpleNull;
}

// Returns a view into the input without copying. A chunked string has no single contiguous
// content, so it has to be read with append_string.
Result<std::span<const uint8_t>, ReadError> Cursor::definite_string() const {
  auto h = head();
  if (!h) return err(h.error());
  if (h->major != Major::Bytes && h->major != Major::Text) return mismatch(pos_, "not a string");
  if (h->indefinite) return mismatch(pos_, "chunked string");
  const size_t body = pos_ + h->size;
  if (h->arg > size_ - body) return fail(ReadError::Kind::Truncated, size_, "");
  return std::span<const uint8_t>(data_ + body, static_cast<size_t>(h->arg));
}

// Adds to what out already holds. If a later chunk fails, the earlier chunks stay in out.
Result<void, ReadError> Cursor::append_string(std::string& out) const {
  auto h = head();
  if (!h) return err(h.error());
  if (h->major != Major::Bytes && h->major != Major::Text) return mismatch(pos_, "not a string");
  auto end = detail::scan_string(data_, size_, pos_, *h, &out);
  if (!end) return err(end.error());
  return {};
}

}  // namespace velk::cbor
