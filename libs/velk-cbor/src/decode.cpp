/*
 * Builds an owned Value tree from the first item of a byte span. decode() makes one Decoder, whose
 * item() reads a head, moves the shared position past it and dispatches on the major type; arrays,
 * maps and tags call item() again with one level less. Failure travels in a flag and a stored
 * error, not in the returned Value, so the flag has to be tested after every nested item().
 */
#include <bit>
#include <string>

#include "float_bits.h"
#include "item_scan.h"
#include "utf8.h"
#include "velk/cbor/codec.h"

namespace velk::cbor {
namespace {

// Recursive descent over the input; each container or tag costs one level of
// the depth bound, so recursion is bounded by it. Items are returned by
// value and moved once into their container's storage, which is reserved
// from the definite count (bounded by the remaining input, each item taking
// at least one byte); after a failure the results are discarded.
class Decoder {
 public:
  Decoder(const uint8_t* d, size_t size) : d_(d), size_(size) {}

  // Reads the item at pos_ and, on success, leaves pos_ just past it. Integers, strings and simple
  // values spend no depth, so they still decode when depth_left is 0.
  Value item(unsigned depth_left);
  bool failed() const { return failed_; }
  const ReadError& error() const { return error_; }

 private:
  Value fail(ReadError::Kind kind, size_t offset, const char* detail) {
    return fail(ReadError{kind, offset, detail});
  }
  Value fail(const ReadError& e) {
    error_ = e;
    failed_ = true;
    // This null is a placeholder. A decoded CBOR null looks the same, so only failed_ tells them
    // apart.
    return Value();
  }
  bool at_break() const { return pos_ < size_ && d_[pos_] == kBreak; }
  Value string(const Head& h, size_t start);
  Value simple(const Head& h, size_t start);
  Value array(const Head& h, size_t start, unsigned depth_left);
  Value map(const Head& h, size_t start, unsigned depth_left);

  const uint8_t* d_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
  ReadError error_{ReadError::Kind::Syntax, 0, ""};
};

Value Decoder::string(const Head& h, size_t start) {
  const bool text = h.major == Major::Text;
  if (!h.indefinite) {
    // Comparing with the bytes left, rather than adding arg to pos_, cannot wrap for a length near
    // 2^64, and it makes the narrowing to size_t below lossless.
    if (h.arg > size_ - pos_) return fail(ReadError::Kind::Truncated, size_, "");
    const uint8_t* p = d_ + pos_;
    const size_t n = static_cast<size_t>(h.arg);
    pos_ += n;
    if (!text) return Value::bytes(p, n);
    if (!is_valid_utf8(p, n)) return fail(ReadError::Kind::Semantic, start, "text is not valid UTF-8");
    return Value::text(std::string(reinterpret_cast<const char*>(p), n));
  }
  std::string joined;
  auto end = detail::scan_string(d_, size_, start, h, &joined);
  if (!end) return fail(end.error());
  pos_ = *end;
  const auto* p = reinterpret_cast<const uint8_t*>(joined.data());
  if (!text) return Value::bytes(p, joined.size());
  if (!is_valid_utf8(p, joined.size())) {
    return fail(ReadError::Kind::Semantic, start, "text is not valid UTF-8");
  }
  return Value::text(std::move(joined));
}

Value Decoder::simple(const Head& h, size_t start) {
  // Switches on info, not on arg: undefined (23) and the one-byte form (24) both reach the default
  // case.
  switch (h.info) {
    case kSimpleFalse: return Value::boolean(false);
    case kSimpleTrue: return Value::boolean(true);
    case kSimpleNull: return Value::null();
    // For floats arg holds the raw bits: F9 3E 00 gives 0x3E00, which is 1.5.
    case kInfo2: return Value::floating(half_to_double(static_cast<uint16_t>(h.arg)));
    case kInfo4: return Value::floating(single_to_double(static_cast<uint32_t>(h.arg)));
    case kInfo8: return Value::floating(std::bit_cast<double>(h.arg));
    default:
      return fail(ReadError::Kind::Semantic, start, "simple value outside the value model");
  }
}

Value Decoder::array(const Head& h, size_t start, unsigned depth_left) {
  // With max_depth 1, [1] decodes, but [[1]] fails here on the inner head, at offset 1.
  if (depth_left == 0) return fail(ReadError::Kind::Depth, start, "");
  Array a;
  if (!h.indefinite) {
    if (h.arg > size_ - pos_) return fail(ReadError::Kind::Truncated, size_, "");
    a.reserve(static_cast<size_t>(h.arg));
    for (uint64_t i = 0; i < h.arg; ++i) {
      a.push_back(item(depth_left - 1));
      if (failed_) return Value();
    }
  } else {
    for (;;) {
      if (pos_ >= size_) return fail(ReadError::Kind::Truncated, size_, "");
      // The break has to be consumed here, because item() refuses one.
      if (d_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      a.push_back(item(depth_left - 1));
      if (failed_) return Value();
    }
  }
  return Value::array(std::move(a));
}

Value Decoder::map(const Head& h, size_t start, unsigned depth_left) {
  if (depth_left == 0) return fail(ReadError::Kind::Depth, start, "");
  Map m;
  if (!h.indefinite) {
    // Each entry takes at least two bytes.
    if (h.arg > (size_ - pos_) / 2) return fail(ReadError::Kind::Truncated, size_, "");
    m.reserve(static_cast<size_t>(h.arg));
    for (uint64_t i = 0; i < h.arg; ++i) {
      // Key and value are read in separate statements because the order in which function
      // arguments are evaluated is unspecified, and the key comes first in the input.
      Value k = item(depth_left - 1);
      if (failed_) return Value();
      Value v = item(depth_left - 1);
      if (failed_) return Value();
      m.emplace_back(std::move(k), std::move(v));
    }
  } else {
    for (;;) {
      if (pos_ >= size_) return fail(ReadError::Kind::Truncated, size_, "");
      if (d_[pos_] == kBreak) {
        ++pos_;
        break;
      }
      Value k = item(depth_left - 1);
      if (failed_) return Value();
      // Gives a missing value its own message instead of item()'s general one: BF 01 FF fails here
      // at offset 2.
      if (at_break()) return fail(ReadError::Kind::Syntax, pos_, "map ends between a key and its value");
      Value v = item(depth_left - 1);
      if (failed_) return Value();
      // Repeated keys are kept as separate entries, in input order.
      m.emplace_back(std::move(k), std::move(v));
    }
  }
  return Value::map(std::move(m));
}

Value Decoder::item(unsigned depth_left) {
  const size_t start = pos_;
  auto hr = detail::read_head(d_, size_, pos_);
  if (!hr) return fail(hr.error());
  const Head h = *hr;
  // The indefinite loops take their break before calling item(), so one seen here is misplaced, as
  // in 81 FF.
  if (h.is_break()) return fail(ReadError::Kind::Syntax, start, "unexpected break");
  pos_ += h.size;
  switch (h.major) {
    case Major::Unsigned: return Value::integer(h.arg);
    // Widening before the subtraction keeps the full range: arg 0 gives -1 and arg 2^64-1 gives
    // -2^64, which 64 bits could not hold.
    case Major::Negative: return Value::integer(-1 - static_cast<Integer>(h.arg));
    case Major::Bytes:
    case Major::Text: return string(h, start);
    case Major::Simple: return simple(h, start);
    case Major::Tag: {
      if (depth_left == 0) return fail(ReadError::Kind::Depth, start, "");
      Value inner = item(depth_left - 1);
      if (failed_) return Value();
      return Value::tag(h.arg, std::move(inner));
    }
    case Major::Array: return array(h, start, depth_left);
    case Major::Map: return map(h, start, depth_left);
  }
  return fail(ReadError::Kind::Syntax, start, "unknown major type");
}

}  // namespace

Result<Value, ReadError> decode(std::span<const uint8_t> in, DecodeOptions options) {
  Decoder dec(in.data(), in.size());
  Value v = dec.item(options.max_depth);
  if (dec.failed()) return err(dec.error());
  return v;
}

}  // namespace velk::cbor
