/*
 * Appends CBOR items to either a fixed buffer or a vector, chosen by the constructor. The item
 * methods form a head or bytes and pass them to put, the single place that writes. The first error
 * sticks: from then on put refuses everything, so a caller can check once at the end. Nesting is
 * not tracked here, so the caller must supply as many items as a counted container announces and
 * call end for an indefinite one.
 */
#include "velk/cbor/writer.h"

#include <cstring>

#include "emit.h"

namespace velk::cbor {

const char* to_string(WriteError e) {
  switch (e) {
    case WriteError::None: return "no error";
    case WriteError::BufferFull: return "buffer full";
    case WriteError::IntegerOutOfRange: return "integer out of range";
  }
  return "unknown error";
}

Writer::Writer(std::span<uint8_t> buffer) : buf_(buffer.data()), cap_(buffer.size()) {}

Writer::Writer(std::vector<uint8_t>& out) : out_(&out), start_(out.size()) {}

// In vector mode, bytes that were there before the Writer was built are not counted.
size_t Writer::size() const { return out_ ? out_->size() - start_ : pos_; }

bool Writer::put(const void* p, size_t n) {
  if (error_ != WriteError::None) return false;
  const auto* bytes = static_cast<const uint8_t*>(p);
  if (out_) {
    out_->insert(out_->end(), bytes, bytes + n);
    return true;
  }
  // pos_ never exceeds cap_, so the subtraction cannot wrap; a piece that does not fit is left out
  // whole.
  if (cap_ - pos_ < n) {
    error_ = WriteError::BufferFull;
    return false;
  }
  if (n) std::memcpy(buf_ + pos_, bytes, n);
  pos_ += n;
  return true;
}

bool Writer::head(Major major, uint64_t arg) {
  uint8_t h[kMaxHeadSize];
  return put(h, static_cast<size_t>(detail::put_head(h, major, arg) - h));
}

bool Writer::uint(uint64_t v) { return head(Major::Unsigned, v); }
bool Writer::negative(uint64_t arg) { return head(Major::Negative, arg); }

bool Writer::int64(int64_t v) {
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  // -1 - v cannot overflow, even for the smallest int64_t, where -v would.
  return negative(static_cast<uint64_t>(-1 - v));
}

bool Writer::integer(__int128 v) {
  // Keeps an earlier BufferFull from being replaced by IntegerOutOfRange.
  if (error_ != WriteError::None) return false;
  constexpr __int128 kLimit = static_cast<__int128>(1) << 64;
  if (v >= kLimit || v < -kLimit) {
    error_ = WriteError::IntegerOutOfRange;
    return false;
  }
  if (v >= 0) return uint(static_cast<uint64_t>(v));
  return negative(static_cast<uint64_t>(-1 - v));
}

bool Writer::bytes(std::span<const uint8_t> b) {
  return head(Major::Bytes, b.size()) && put(b.data(), b.size());
}

bool Writer::text(std::string_view s) {
  return head(Major::Text, s.size()) && put(s.data(), s.size());
}

bool Writer::boolean(bool b) {
  const uint8_t v = b ? kTrue : kFalse;
  return put(&v, 1);
}

bool Writer::null() { return put(&kNull, 1); }

bool Writer::floating(double d) {
  uint8_t f[9];
  return put(f, static_cast<size_t>(detail::put_float(f, d) - f));
}

bool Writer::tag(uint64_t number) { return head(Major::Tag, number); }
bool Writer::begin_array(uint64_t n) { return head(Major::Array, n); }
// n counts pairs, so 2 * n items have to follow.
bool Writer::begin_map(uint64_t n) { return head(Major::Map, n); }
bool Writer::begin_array() { return put(&kIndefiniteArray, 1); }
bool Writer::begin_map() { return put(&kIndefiniteMap, 1); }
bool Writer::begin_bytes() { return put(&kIndefiniteBytes, 1); }
bool Writer::begin_text() { return put(&kIndefiniteText, 1); }
bool Writer::end() { return put(&kBreak, 1); }

bool Writer::raw(std::span<const uint8_t> bytes) { return put(bytes.data(), bytes.size()); }

}  // namespace velk::cbor
