// The core's CBOR reader: values are positions inside the caller's buffer,
// found by dotted path and read with typed getters.
#include <cstring>
#include <span>
#include <string_view>

#include "velk/cbor/reader.h"
#include "velk/core/cbor.h"

namespace {

using velk::cbor::Cursor;
using velk::cbor::Head;
using velk::cbor::Major;

// A velk_cbor_value carries the complete cursor state, so each call can rebuild a Cursor, work on
// it and store it back through from_cursor. Nothing is copied from the buffer, which therefore has
// to outlive its values.
Cursor to_cursor(const velk_cbor_value* v) {
  return Cursor({v->buffer, v->length},
                Cursor::State{v->pos, v->remaining, v->indefinite != 0, v->depth_left});
}

velk_cbor_value from_cursor(const Cursor& c) {
  const auto s = c.state();
  velk_cbor_value v{};
  v.buffer = c.data().data();
  v.length = c.data().size();
  v.pos = s.pos;
  v.remaining = s.remaining;
  v.indefinite = s.indefinite ? 1 : 0;
  v.depth_left = s.depth_left;
  return v;
}

// Head of the value, or false at the end of a container or on bad input.
bool head_of(const velk_cbor_value* v, Head& h) {
  if (v == nullptr) return false;
  auto r = to_cursor(v).head();
  if (!r) return false;
  h = *r;
  return true;
}

// Calls `chunk(pointer, length)` for the one piece of a definite string or
// each piece of a chunked one; false when a chunk returns false or the input
// is malformed. The root was checked well-formed, so this only guards.
template <typename F>
bool for_each_chunk(const velk_cbor_value* v, const Head& h, F&& chunk) {
  const std::span<const uint8_t> data(v->buffer, v->length);
  size_t p = v->pos + h.size;
  if (!h.indefinite) {
    // The 64-bit length is compared with what is left before it is narrowed. Subtracting p from
    // the size, instead of adding arg to p, keeps a huge length from wrapping round and passing.
    if (h.arg > data.size() - p) return false;
    return chunk(data.data() + p, static_cast<size_t>(h.arg));
  }
  // Walks the pieces up to the break byte. For 5F 42 01 02 41 03 FF, p starts at 1, the piece at 2
  // has two bytes, the piece at 5 has one, and FF at 6 ends with true.
  for (;;) {
    auto c = velk::cbor::read_head(data, p);
    if (!c) return false;
    if (c->is_break()) return true;
    p += c->size;
    // Pieces must be definite strings of the same major type as the outer head, as CBOR requires;
    // a text piece inside a byte string fails.
    if (c->major != h.major || c->indefinite || c->arg > data.size() - p) return false;
    if (!chunk(data.data() + p, static_cast<size_t>(c->arg))) return false;
    p += static_cast<size_t>(c->arg);
  }
}

// Copies a string value of type `major` into buffer; `room` bytes may be used.
bool copy_chunks(const velk_cbor_value* v, Major major, uint8_t* buffer, size_t room, size_t& n) {
  Head h;
  if (!head_of(v, h) || h.major != major) return false;
  n = 0;
  return for_each_chunk(v, h, [&](const uint8_t* p, size_t len) {
    // n never exceeds room, so the subtraction cannot wrap. When a later piece does not fit, the
    // earlier ones are already in the buffer although the call fails.
    if (len > room - n) return false;
    if (len) std::memcpy(buffer + n, p, len);
    n += len;
    return true;
  });
}

bool text_equals(const velk_cbor_value* v, std::string_view key) {
  Head h;
  if (!head_of(v, h) || h.major != Major::Text) return false;
  size_t matched = 0;
  return for_each_chunk(v, h, [&](const uint8_t* p, size_t len) {
           // Compares piece by piece without assembling the string, so a chunked key matches just
           // as a definite one does.
           if (len > key.size() - matched || std::memcmp(key.data() + matched, p, len) != 0) {
             return false;
           }
           matched += len;
           return true;
         }) &&
         matched == key.size();
}

// Integer value of the item, if it is one.
bool integer_of(const velk_cbor_value* v, __int128& out) {
  if (v == nullptr) return false;
  auto r = to_cursor(v).integer();
  if (!r) return false;
  out = *r;
  return true;
}

// Moves an iterator past `n` items; false when it runs out first.
bool advance(Cursor& it, size_t n) {
  // Stepping onto the end counts as failure too: in an array of three, n = 2 lands on the last
  // item, while n = 3 skips all of them and returns false.
  for (size_t i = 0; i < n; ++i) {
    if (it.at_end() || !it.skip()) return false;
  }
  return !it.at_end();
}

// Scans the pairs in order, so the first of two equal keys wins. Keys that are not text never
// match but are still stepped over, and out is written only on a match.
bool map_lookup(const velk_cbor_value* map, std::string_view key, velk_cbor_value* out) {
  Head h;
  if (!head_of(map, h) || h.major != Major::Map) return false;
  auto entered = to_cursor(map).enter();
  if (!entered) return false;
  Cursor it = *entered;
  while (!it.at_end()) {
    const velk_cbor_value k = from_cursor(it);
    // The comparison has to happen while the cursor is still on the key; the skip that follows
    // moves it to the value.
    const bool match = text_equals(&k, key);
    if (!it.skip() || it.at_end()) return false;
    if (match) {
      *out = from_cursor(it);
      return true;
    }
    if (!it.skip()) return false;
  }
  return false;
}

// A path component that indexes an array: base-10 digits only.
bool parse_index(std::string_view s, size_t& out) {
  if (s.empty()) return false;
  size_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const size_t d = static_cast<size_t>(c - '0');
    // Rearranged from n * 10 + d <= SIZE_MAX so that the test itself cannot overflow. Leading
    // zeros are accepted, so "007" gives 7.
    if (n > (SIZE_MAX - d) / 10) return false;  // no array can be that long
    n = n * 10 + d;
  }
  out = n;
  return true;
}

}  // namespace

// The error field stays -1 until every check has passed. Only a map or an array is accepted as
// root, so a buffer holding a lone integer fails.
int velk_cbor_reader_init(velk_cbor_reader* r, const uint8_t* buffer, size_t length) {
  std::memset(r, 0, sizeof *r);
  r->error = -1;
  if (buffer == nullptr) return -1;
  r->buffer = buffer;
  r->length = length;
  const std::span<const uint8_t> data(buffer, length);
  // Checking the whole root item once lets every later step trust its shape.
  if (!velk::cbor::item_length(data)) return -1;
  const Cursor root(data);
  auto h = root.head();
  if (!h || (h->major != Major::Map && h->major != Major::Array)) return -1;
  r->root = from_cursor(root);
  r->error = 0;
  return 0;
}

// Follows one path part at a time: "a.2.b" takes key a, then the third array element, then key b.
// Inside a map, "2" is an ordinary text key. An empty path yields the root, and out is written
// only on success.
int velk_cbor_find(velk_cbor_reader* r, const uint8_t* buffer, size_t length, const char* path,
                   velk_cbor_value* out) {
  if (velk_cbor_reader_init(r, buffer, length) != 0) return -1;
  if (path == nullptr || std::strlen(path) > VELK_CBOR_MAX_PATH) return -1;
  velk_cbor_value current = r->root;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t dot = rest.find('.');
    // Without a further dot, find returns npos and substr takes everything that remains as the
    // last part.
    const std::string_view part = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    if (part.empty()) continue;  // "a..b" and a trailing "." add no step
    Head h;
    if (!head_of(&current, h)) return -1;
    if (h.major == Major::Array) {
      size_t index;
      if (!parse_index(part, index)) return -1;
      auto entered = to_cursor(&current).enter();
      if (!entered) return -1;
      Cursor it = *entered;
      if (!advance(it, index)) return -1;
      current = from_cursor(it);
    } else if (h.major == Major::Map) {
      velk_cbor_value found;
      if (!map_lookup(&current, part, &found)) return -1;
      current = found;
    } else {
      return -1;
    }
  }
  *out = current;
  return 0;
}

// An iterator standing at the end of its container has no head and so reports INVALID, just like
// null.
int velk_cbor_type(const velk_cbor_value* v) {
  Head h;
  if (!head_of(v, h)) return VELK_CBOR_TYPE_INVALID;
  switch (h.major) {
    case Major::Unsigned:
    case Major::Negative: return VELK_CBOR_TYPE_INTEGER;
    case Major::Bytes: return VELK_CBOR_TYPE_BYTES;
    case Major::Text: return VELK_CBOR_TYPE_TEXT;
    case Major::Array: return VELK_CBOR_TYPE_ARRAY;
    case Major::Map: return VELK_CBOR_TYPE_MAP;
    case Major::Tag: return VELK_CBOR_TYPE_TAG;
    case Major::Simple: break;
  }
  // Major type 7 covers several kinds, so the head's info bits decide: the two-, four- and
  // eight-byte forms are floats, and unnamed values fall through to SIMPLE.
  switch (h.info) {
    case velk::cbor::kSimpleFalse:
    case velk::cbor::kSimpleTrue: return VELK_CBOR_TYPE_BOOLEAN;
    case velk::cbor::kSimpleNull: return VELK_CBOR_TYPE_NULL;
    case velk::cbor::kSimpleUndefined: return VELK_CBOR_TYPE_UNDEFINED;
    case velk::cbor::kInfo2: return VELK_CBOR_TYPE_HALF_FLOAT;
    case velk::cbor::kInfo4: return VELK_CBOR_TYPE_FLOAT;
    case velk::cbor::kInfo8: return VELK_CBOR_TYPE_DOUBLE;
    default: return VELK_CBOR_TYPE_SIMPLE;
  }
}

// Text that does not fit fails instead of being cut: a size of 5 takes at most 4 bytes. out_length
// leaves out the NUL, and it alone shows the true length when the text contains NUL bytes.
int velk_cbor_copy_string(const velk_cbor_value* v, char* buffer, size_t size, size_t* out_length) {
  if (buffer == nullptr || size == 0) return -1;
  size_t n;
  // One byte stays free for the NUL.
  if (!copy_chunks(v, Major::Text, reinterpret_cast<uint8_t*>(buffer), size - 1, n)) return -1;
  buffer[n] = '\0';
  if (out_length) *out_length = n;
  return 0;
}

int velk_cbor_copy_bytes(const velk_cbor_value* v, uint8_t* buffer, size_t size, size_t* out_length) {
  // A null buffer is allowed with size 0, and the call then succeeds only for an empty byte
  // string.
  if (buffer == nullptr && size != 0) return -1;
  size_t n;
  if (!copy_chunks(v, Major::Bytes, buffer, size, n)) return -1;
  if (out_length) *out_length = n;
  return 0;
}

// Keeps the low 32 bits and does not fail on larger values: 4294967301 reads as 5. Negative
// numbers survive the detour, as -1 becomes 0xFFFFFFFF and then -1 again.
int velk_cbor_get_int(const velk_cbor_value* v, int32_t* out) {
  __int128 x;
  if (!integer_of(v, x)) return -1;
  *out = static_cast<int32_t>(static_cast<uint32_t>(x));
  return 0;
}

int velk_cbor_get_int64(const velk_cbor_value* v, int64_t* out) {
  __int128 x;
  if (!integer_of(v, x)) return -1;
  *out = static_cast<int64_t>(static_cast<uint64_t>(x));
  return 0;
}

int velk_cbor_get_bool(const velk_cbor_value* v, uint8_t* out) {
  if (v == nullptr) return -1;
  auto b = to_cursor(v).boolean();
  if (!b) return -1;
  *out = *b ? 1 : 0;
  return 0;
}

// Puts the iterator on the first element; for an empty array velk_cbor_at_end is true at once, so
// test it before reading.
int velk_cbor_enter_array(const velk_cbor_value* v, velk_cbor_value* it) {
  Head h;
  if (!head_of(v, h) || h.major != Major::Array) return -1;
  auto entered = to_cursor(v).enter();
  if (!entered) return -1;
  *it = from_cursor(*entered);
  return 0;
}

// Checks the whole buffer again on each call, so to visit many elements it is cheaper to enter the
// array once and use velk_cbor_next.
int velk_cbor_array_item(velk_cbor_reader* r, const uint8_t* buffer, size_t length, size_t n,
                         velk_cbor_value* out) {
  if (velk_cbor_reader_init(r, buffer, length) != 0) return -1;
  velk_cbor_value it;
  if (velk_cbor_enter_array(&r->root, &it) != 0) return -1;
  Cursor c = to_cursor(&it);
  if (!advance(c, n)) return -1;
  *out = from_cursor(c);
  return 0;
}

// The iterator is left where it was when the skip fails, so a loop has to stop on -1 or it would
// stay on the same item.
int velk_cbor_next(velk_cbor_value* it) {
  if (it == nullptr) return -1;
  Cursor c = to_cursor(it);
  if (!c.skip()) return -1;
  *it = from_cursor(c);
  return 0;
}

int velk_cbor_at_end(const velk_cbor_value* it) {
  // Null counts as the end, which lets a loop without an iterator stop.
  return it == nullptr || to_cursor(it).at_end() ? 1 : 0;
}

int velk_cbor_map_get(const velk_cbor_value* map, const char* key, velk_cbor_value* out) {
  if (key == nullptr) return -1;
  return map_lookup(map, key, out) ? 0 : -1;
}

// A chunked byte string is refused because its head carries no total length.
// velk_app_read::bytes_exact relies on this call and so accepts definite strings only.
int velk_cbor_bytes_length(const velk_cbor_value* v, size_t* out) {
  Head h;
  if (!head_of(v, h) || h.major != Major::Bytes || h.indefinite) return -1;
  *out = static_cast<size_t>(h.arg);
  return 0;
}

// Returns a pointer into the caller's buffer without copying, which works only when the bytes lie
// in one piece; chunked strings need velk_cbor_copy_bytes.
const uint8_t* velk_cbor_bytes_pointer(const velk_cbor_value* v, size_t* out_length) {
  if (v == nullptr) return nullptr;
  auto s = to_cursor(v).definite_string();
  Head h;
  if (!s || !head_of(v, h) || h.major != Major::Bytes) return nullptr;
  if (out_length) *out_length = s->size();
  return s->data();
}

// Zero is free to signal failure because even the smallest well-formed item takes one byte.
size_t velk_cbor_item_length(const uint8_t* buffer, size_t size) {
  if (buffer == nullptr) return 0;
  auto n = velk::cbor::item_length({buffer, size});
  return n ? *n : 0;
}
