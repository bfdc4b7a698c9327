// The core's CBOR layer: a writer that keeps a stack of open containers and
// stops at the first failure, and a reader that finds values by dotted path
// with typed getters. Every map and array the core writes is indefinite-length
// (0xBF / 0x9F ... 0xFF); the reader accepts both length forms.
//
// Conventions: writer operations return 0, or -1 on failure (and -1 for every
// call after the first failure); velk_cbor_writer_finish returns the encoded
// length, 0 on failure. Reader operations return 0, or -1 on failure. Nothing
// allocates: the writer encodes into the caller's buffer, values point into
// the caller's buffer, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes returned by velk_cbor_type.
inline constexpr int VELK_CBOR_TYPE_INTEGER = 0x00;
inline constexpr int VELK_CBOR_TYPE_BYTES = 0x40;
inline constexpr int VELK_CBOR_TYPE_TEXT = 0x60;
inline constexpr int VELK_CBOR_TYPE_ARRAY = 0x80;
inline constexpr int VELK_CBOR_TYPE_MAP = 0xA0;
inline constexpr int VELK_CBOR_TYPE_TAG = 0xC0;
inline constexpr int VELK_CBOR_TYPE_SIMPLE = 0xE0;     // other simple values
inline constexpr int VELK_CBOR_TYPE_BOOLEAN = 0xF5;    // true or false
inline constexpr int VELK_CBOR_TYPE_NULL = 0xF6;
inline constexpr int VELK_CBOR_TYPE_UNDEFINED = 0xF7;
inline constexpr int VELK_CBOR_TYPE_HALF_FLOAT = 0xF9;
inline constexpr int VELK_CBOR_TYPE_FLOAT = 0xFA;
inline constexpr int VELK_CBOR_TYPE_DOUBLE = 0xFB;
inline constexpr int VELK_CBOR_TYPE_INVALID = 0xFF;    // no value (e.g. past the end)

// Levels 0 (the root container) to 15.
inline constexpr int VELK_CBOR_MAX_LEVELS = 16;
// Longest path velk_cbor_find accepts, in characters.
inline constexpr size_t VELK_CBOR_MAX_PATH = 255;

struct velk_cbor_writer {
  uint8_t* buffer;   // the caller's
  size_t size;       // its size
  size_t pos;        // bytes written so far
  int level;         // innermost open container, -1 when none is open
  uint8_t is_array[VELK_CBOR_MAX_LEVELS];  // per level: 0 map, 1 array
  int root_written;  // a root value or root container was written
  int error;         // 0, or -1 after the first failure (sticky)
};

// A value inside the caller's buffer. It also serves as an iterator over the
// elements of an array or the keys and values of a map (velk_cbor_next).
struct velk_cbor_value {
  const uint8_t* buffer;
  size_t length;
  size_t pos;          // offset of the item in buffer
  uint64_t remaining;  // items left in a definite container (iterators)
  uint8_t indefinite;  // 1 when the container ends at a break byte
  unsigned depth_left; // nesting still allowed below this value
};

struct velk_cbor_reader {
  const uint8_t* buffer;
  size_t length;
  velk_cbor_value root;
  int error;  // -1 after a failed start
};

// ---- writer ----

// Opens an indefinite-length map as the root container (level 0).
int velk_cbor_writer_init(velk_cbor_writer* w, uint8_t* buffer, size_t size);
// No container open (level -1): for a root value written with velk_cbor_root_*.
void velk_cbor_writer_init_bare(velk_cbor_writer* w, uint8_t* buffer, size_t size);

// Keyed operations: a text key (NUL-terminated, not null) then the value;
// meant for maps.
int velk_cbor_append_string(velk_cbor_writer* w, const char* key, const char* text);
int velk_cbor_append_bytes(velk_cbor_writer* w, const char* key, const uint8_t* data, size_t length);
int velk_cbor_append_int(velk_cbor_writer* w, const char* key, int32_t value);
int velk_cbor_append_int64(velk_cbor_writer* w, const char* key, int64_t value);
int velk_cbor_append_bool(velk_cbor_writer* w, const char* key, int flag);
// `data` is copied verbatim; it is not checked to be one item.
int velk_cbor_append_raw(velk_cbor_writer* w, const char* key, const uint8_t* data, size_t length);

// Open an indefinite-length container one level deeper (at most 15 below the
// root). The key is written when the current container is a map and ignored
// inside an array.
int velk_cbor_open_map(velk_cbor_writer* w, const char* key);
int velk_cbor_open_array(velk_cbor_writer* w, const char* key);
// A map as an array element; only valid inside an array.
int velk_cbor_open_map_item(velk_cbor_writer* w);
// Close the innermost container (the same operation); fail at level 0 or below.
int velk_cbor_close_map(velk_cbor_writer* w);
int velk_cbor_close_array(velk_cbor_writer* w);

// Unkeyed values: array elements, or a map key written separately.
int velk_cbor_append_text_item(velk_cbor_writer* w, const char* text);
int velk_cbor_append_bytes_item(velk_cbor_writer* w, const uint8_t* data, size_t length);
int velk_cbor_append_raw_item(velk_cbor_writer* w, const uint8_t* data, size_t length);

// The whole document, on a bare writer with no container open and nothing
// written yet.
int velk_cbor_root_bool(velk_cbor_writer* w, int flag);
int velk_cbor_root_string(velk_cbor_writer* w, const char* text);
int velk_cbor_root_null(velk_cbor_writer* w);
int velk_cbor_root_array(velk_cbor_writer* w);
int velk_cbor_root_map(velk_cbor_writer* w);

// Closes every open container, innermost first; returns the bytes written,
// 0 when the writer has failed.
size_t velk_cbor_writer_finish(velk_cbor_writer* w);
uint8_t* velk_cbor_writer_buffer(velk_cbor_writer* w);

// ---- reader ----

// Fails unless the first item of the buffer is a well-formed map or array.
int velk_cbor_reader_init(velk_cbor_reader* r, const uint8_t* buffer, size_t length);
// Starts `r` on the buffer and walks a dotted path ("hosts.0.transports.0"):
// numeric components index arrays, others are text keys of maps. An empty
// path or a trailing "." yields the value reached so far.
int velk_cbor_find(velk_cbor_reader* r, const uint8_t* buffer, size_t length,
                   const char* path, velk_cbor_value* out);
int velk_cbor_type(const velk_cbor_value* v);
// Copies a text and a NUL; fails unless the text is shorter than `size`.
// `out_length` (may be null) excludes the NUL.
int velk_cbor_copy_string(const velk_cbor_value* v, char* buffer, size_t size, size_t* out_length);
// Copies a byte string of at most `size` bytes.
int velk_cbor_copy_bytes(const velk_cbor_value* v, uint8_t* buffer, size_t size, size_t* out_length);
// Integer getters: values outside the range keep their low bits.
int velk_cbor_get_int(const velk_cbor_value* v, int32_t* out);
int velk_cbor_get_int64(const velk_cbor_value* v, int64_t* out);
int velk_cbor_get_bool(const velk_cbor_value* v, uint8_t* out);
// The iterator stands on the first element, or at the end of an empty array.
int velk_cbor_enter_array(const velk_cbor_value* v, velk_cbor_value* it);
// Starts `r` on a buffer whose root is an array and gives its element n.
int velk_cbor_array_item(velk_cbor_reader* r, const uint8_t* buffer, size_t length, size_t n,
                         velk_cbor_value* out);
int velk_cbor_next(velk_cbor_value* it);
// 1 when the container has no more values, else 0.
int velk_cbor_at_end(const velk_cbor_value* it);
int velk_cbor_map_get(const velk_cbor_value* map, const char* key, velk_cbor_value* out);
// Fails unless the value is a definite-length byte string.
int velk_cbor_bytes_length(const velk_cbor_value* v, size_t* out);
// The bytes of a definite-length byte string inside the buffer; null for
// other values and chunked strings.
const uint8_t* velk_cbor_bytes_pointer(const velk_cbor_value* v, size_t* out_length);
// Length of the first complete, well-formed item; 0 when there is none.
size_t velk_cbor_item_length(const uint8_t* buffer, size_t size);
