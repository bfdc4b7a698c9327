// Streaming CBOR writer: appends items one after another into a caller buffer
// or a growing vector. Containers are opened and closed by the caller; the
// writer does not track nesting. The first failure (buffer full, integer out
// of range) is sticky: nothing more is written and ok() stays false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velk/cbor/format.h"

namespace velk::cbor {

enum class WriteError : uint8_t {
  None,
  BufferFull,          // the caller's fixed buffer has no room left
  IntegerOutOfRange,   // outside -2^64 .. 2^64-1
};

// Text for a WriteError ("buffer full", "integer out of range").
const char* to_string(WriteError e);

class Writer {
 public:
  // Writes into `buffer` (not owned; must outlive the writer). Never grows.
  explicit Writer(std::span<uint8_t> buffer);
  // Appends to `out` (not owned; must outlive the writer), growing it.
  explicit Writer(std::vector<uint8_t>& out);

  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Every call returns ok() afterwards.
  bool uint(uint64_t v);
  // -1 - arg: the major-type-1 item with argument `arg` (reaches -2^64).
  bool negative(uint64_t arg);
  bool int64(int64_t v);
  // Any integer from -2^64 to 2^64-1; others fail with IntegerOutOfRange.
  bool integer(__int128 v);
  bool bytes(std::span<const uint8_t> b);
  bool text(std::string_view s);
  bool boolean(bool b);
  bool null();
  // Shortest of half, single or double that gives back the same 64-bit
  // pattern (NaN, infinities and -0.0 included).
  bool floating(double d);
  // Tag head; the caller writes exactly one item after it.
  bool tag(uint64_t number);

  // Definite containers: the caller writes `n` elements (a map: n key/value pairs).
  bool begin_array(uint64_t n);
  bool begin_map(uint64_t n);
  // Indefinite containers and strings: closed by end().
  bool begin_array();
  bool begin_map();
  bool begin_bytes();  // then definite bytes() chunks
  bool begin_text();   // then definite text() chunks
  bool end();          // the break byte

  // Pre-encoded bytes, copied verbatim (not checked to be one item).
  bool raw(std::span<const uint8_t> bytes);
  // One head of the given major type and argument, in its shortest form.
  bool head(Major major, uint64_t arg);

  bool ok() const { return error_ == WriteError::None; }
  WriteError error() const { return error_; }
  // Bytes written by this writer (in vector mode: appended since construction).
  size_t size() const;

 private:
  // Appends n bytes, or fails the writer when a fixed buffer lacks room.
  bool put(const void* p, size_t n);

  uint8_t* buf_ = nullptr;           // fixed mode: the caller's buffer
  size_t cap_ = 0;                   // fixed mode: its size
  size_t pos_ = 0;                   // fixed mode: bytes written
  std::vector<uint8_t>* out_ = nullptr;  // vector mode: the growing output
  size_t start_ = 0;                 // vector mode: out_->size() at construction
  WriteError error_ = WriteError::None;
};

}  // namespace velk::cbor
