#include <algorithm>
#include <bit>
#include <string>

#include "float_bits.h"
#include "item_scan.h"
#include "utf8.h"
#include "velk/cbor/codec.h"

namespace velk::cbor {
namespace {

// Recursive descent over the input; each container or tag costs one level of
// the depth bound, so recursion is bounded by it.
class Decoder {
 public:
  Decoder(const uint8_t* d, size_t size) : d_(d), size_(size) {}

  bool item(Value& out, unsigned depth_left);
  const ReadError& error() const { return error_; }

 private:
  bool fail(ReadError::Kind kind, size_t offset, const char* detail) {
    error_ = ReadError{kind, offset, detail};
    return false;
  }
  bool fail(const ReadError& e) {
    error_ = e;
    return false;
  }
  bool string(const Head& h, size_t start, Value& out);
  bool simple(const Head& h, size_t start, Value& out);

  const uint8_t* d_;
  size_t size_;
  size_t pos_ = 0;
  ReadError error_{ReadError::Kind::Syntax, 0, ""};
};

bool Decoder::string(const Head& h, size_t start, Value& out) {
  const bool text = h.major == Major::Text;
  const uint8_t* p;
  size_t n;
  std::string joined;
  if (!h.indefinite) {
    if (h.arg > size_ - pos_) return fail(ReadError::Kind::Truncated, size_, "");
    p = d_ + pos_;
    n = static_cast<size_t>(h.arg);
    pos_ += n;
  } else {
    auto end = detail::scan_string(d_, size_, start, h, &joined);
    if (!end) return fail(end.error());
    pos_ = *end;
    p = reinterpret_cast<const uint8_t*>(joined.data());
    n = joined.size();
  }
  if (!text) {
    out = Value::bytes(p, n);
    return true;
  }
  if (!is_valid_utf8(p, n)) return fail(ReadError::Kind::Semantic, start, "text is not valid UTF-8");
  out = h.indefinite ? Value::text(std::move(joined))
                     : Value::text(std::string(reinterpret_cast<const char*>(p), n));
  return true;
}

bool Decoder::simple(const Head& h, size_t start, Value& out) {
  switch (h.info) {
    case kSimpleFalse: out = Value::boolean(false); return true;
    case kSimpleTrue: out = Value::boolean(true); return true;
    case kSimpleNull: out = Value::null(); return true;
    case kInfo2: out = Value::floating(half_to_double(static_cast<uint16_t>(h.arg))); return true;
    case kInfo4: out = Value::floating(single_to_double(static_cast<uint32_t>(h.arg))); return true;
    case kInfo8: out = Value::floating(std::bit_cast<double>(h.arg)); return true;
    default:
      return fail(ReadError::Kind::Semantic, start, "simple value outside the value model");
  }
}

bool Decoder::item(Value& out, unsigned depth_left) {
  const size_t start = pos_;
  auto hr = detail::read_head(d_, size_, pos_);
  if (!hr) return fail(hr.error());
  const Head h = *hr;
  if (h.is_break()) return fail(ReadError::Kind::Syntax, start, "unexpected break");
  pos_ += h.size;
  switch (h.major) {
    case Major::Unsigned: out = Value::integer(h.arg); return true;
    case Major::Negative: out = Value::integer(-1 - static_cast<Integer>(h.arg)); return true;
    case Major::Bytes:
    case Major::Text: return string(h, start, out);
    case Major::Simple: return simple(h, start, out);
    case Major::Tag: {
      if (depth_left == 0) return fail(ReadError::Kind::Depth, start, "");
      Value inner;
      if (!item(inner, depth_left - 1)) return false;
      out = Value::tag(h.arg, std::move(inner));
      return true;
    }
    case Major::Array: {
      if (depth_left == 0) return fail(ReadError::Kind::Depth, start, "");
      Array a;
      if (!h.indefinite) {
        if (h.arg > size_ - pos_) return fail(ReadError::Kind::Truncated, size_, "");
        a.resize(static_cast<size_t>(h.arg));
        for (auto& e : a) {
          if (!item(e, depth_left - 1)) return false;
        }
      } else {
        for (;;) {
          if (pos_ >= size_) return fail(ReadError::Kind::Truncated, size_, "");
          if (d_[pos_] == kBreak) {
            ++pos_;
            break;
          }
          if (!item(a.emplace_back(), depth_left - 1)) return false;
        }
      }
      out = Value::array(std::move(a));
      return true;
    }
    case Major::Map: {
      if (depth_left == 0) return fail(ReadError::Kind::Depth, start, "");
      Map m;
      if (!h.indefinite) {
        // Each entry takes at least two bytes.
        if (h.arg > (size_ - pos_) / 2) return fail(ReadError::Kind::Truncated, size_, "");
        m.resize(static_cast<size_t>(h.arg));
        for (auto& [k, v] : m) {
          if (!item(k, depth_left - 1) || !item(v, depth_left - 1)) return false;
        }
      } else {
        for (;;) {
          if (pos_ >= size_) return fail(ReadError::Kind::Truncated, size_, "");
          if (d_[pos_] == kBreak) {
            ++pos_;
            break;
          }
          auto& [k, v] = m.emplace_back();
          if (!item(k, depth_left - 1)) return false;
          if (pos_ < size_ && d_[pos_] == kBreak) {
            return fail(ReadError::Kind::Syntax, pos_, "map ends between a key and its value");
          }
          if (!item(v, depth_left - 1)) return false;
        }
      }
      out = Value::map(std::move(m));
      return true;
    }
  }
  return fail(ReadError::Kind::Syntax, start, "unknown major type");
}

}  // namespace

Result<Value, ReadError> decode(std::span<const uint8_t> in, DecodeOptions options) {
  Decoder dec(in.data(), in.size());
  Value v;
  if (!dec.item(v, options.max_depth)) return err(dec.error());
  return v;
}

}  // namespace velk::cbor
