/*
 * Walks encoded CBOR by offset in a raw byte range, checking structure as it goes without building
 * values. read_head decodes one item head; scan_string and skip_item work from such a head and
 * return the offset just past the item, with skip_item calling itself for nested items. All state
 * travels in arguments and results, so a ReadError from any level is passed straight outwards.
 */
#include "item_scan.h"

namespace velk::cbor::detail {
namespace {

Err<ReadError> fail(ReadError::Kind kind, size_t offset, const char* detail) {
  return err(ReadError{kind, offset, detail});
}

// The offset reported is the end of the input, where more bytes were wanted, not the start of the
// item.
Err<ReadError> truncated(size_t size) { return fail(ReadError::Kind::Truncated, size, ""); }

}  // namespace

Result<Head, ReadError> read_head(const uint8_t* d, size_t size, size_t pos) {
  if (pos >= size) return truncated(size);
  const uint8_t b = d[pos];
  Head h{static_cast<Major>(b >> 5), static_cast<uint8_t>(b & 0x1F), 0, false, 1};
  if (h.info <= kInfoDirectMax) {
    h.arg = h.info;
    return h;
  }
  if (h.info <= kInfo8) {
    // One, two, four or eight argument bytes follow, most significant first. For 19 03 e8 the info
    // selects n = 2, arg becomes 0x03e8 = 1000 and the head size 3.
    const size_t n = size_t{1} << (h.info - kInfo1);
    if (size - pos - 1 < n) return truncated(size);
    uint64_t arg = 0;
    for (size_t i = 1; i <= n; ++i) arg = (arg << 8) | d[pos + i];
    if (h.major == Major::Simple && h.info == kInfo1 && arg < 32) {
      return fail(ReadError::Kind::Syntax, pos, "two-byte encoding of a simple value below 32");
    }
    h.arg = arg;
    h.size = static_cast<uint8_t>(1 + n);
    return h;
  }
  if (h.info < kInfoIndefinite) {
    return fail(ReadError::Kind::Syntax, pos, "reserved additional information");
  }
  if (h.major == Major::Unsigned || h.major == Major::Negative || h.major == Major::Tag) {
    return fail(ReadError::Kind::Syntax, pos, "indefinite length on a type that has none");
  }
  // Major::Simple gets here too: that head is the break, so callers must test is_break before
  // treating it as an item.
  h.indefinite = true;
  return h;
}

Result<size_t, ReadError> scan_string(const uint8_t* d, size_t size, size_t pos, const Head& h,
                                      std::string* out) {
  size_t p = pos + h.size;
  if (!h.indefinite) {
    // Compared with the bytes left rather than added to p, since a 64-bit length could wrap the
    // sum.
    if (h.arg > size - p) return truncated(size);
    if (out) out->append(reinterpret_cast<const char*>(d + p), static_cast<size_t>(h.arg));
    return p + static_cast<size_t>(h.arg);
  }
  for (;;) {
    auto c = read_head(d, size, p);
    if (!c) return err(c.error());
    // Tested before the chunk check, which would reject the break for its major type.
    if (c->is_break()) return p + 1;
    if (c->major != h.major || c->indefinite) {
      return fail(ReadError::Kind::Syntax, p, "chunk of a chunked string is not a definite string of its type");
    }
    p += c->size;
    if (c->arg > size - p) return truncated(size);
    if (out) out->append(reinterpret_cast<const char*>(d + p), static_cast<size_t>(c->arg));
    p += static_cast<size_t>(c->arg);
  }
}

Result<size_t, ReadError> skip_item(const uint8_t* d, size_t size, size_t pos, unsigned depth_left) {
  auto hr = read_head(d, size, pos);
  if (!hr) return err(hr.error());
  const Head h = *hr;
  if (h.is_break()) return fail(ReadError::Kind::Syntax, pos, "unexpected break");
  size_t p = pos + h.size;
  switch (h.major) {
    case Major::Unsigned:
    case Major::Negative:
    case Major::Simple:
      return p;
    case Major::Bytes:
    case Major::Text:
      return scan_string(d, size, pos, h, nullptr);
    case Major::Tag: {
      if (depth_left == 0) return fail(ReadError::Kind::Depth, pos, "");
      return skip_item(d, size, p, depth_left - 1);
    }
    case Major::Array:
    case Major::Map: {
      // With depth_left 1, [1] passes, but the inner array of [[1]] is reached with 0 and fails,
      // and so would an empty one.
      if (depth_left == 0) return fail(ReadError::Kind::Depth, pos, "");
      const bool is_map = h.major == Major::Map;
      if (!h.indefinite) {
        // Each item takes at least a byte; this also keeps 2 * count exact.
        if (h.arg > size - p) return truncated(size);
        const uint64_t items = is_map ? 2 * h.arg : h.arg;
        for (uint64_t i = 0; i < items; ++i) {
          auto next = skip_item(d, size, p, depth_left - 1);
          if (!next) return next;
          p = *next;
        }
        return p;
      }
      uint64_t items = 0;
      for (;;) {
        if (p >= size) return truncated(size);
        if (d[p] == kBreak) {
          // items counts keys and values alike, so bf 01 ff stops here with items = 1.
          if (is_map && items % 2 != 0) {
            return fail(ReadError::Kind::Syntax, p, "map ends between a key and its value");
          }
          return p + 1;
        }
        auto next = skip_item(d, size, p, depth_left - 1);
        if (!next) return next;
        p = *next;
        ++items;
      }
    }
  }
  return p;
}

}  // namespace velk::cbor::detail
