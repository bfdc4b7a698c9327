// The core's CBOR writer: a stack of open indefinite-length containers over
// the caller's buffer, failing for good at the first error.
#include <cstring>
#include <span>

#include "velk/cbor/writer.h"
#include "velk/core/cbor.h"

namespace {

using velk::cbor::Writer;

int fail(velk_cbor_writer* w) {
  w->error = -1;
  return -1;
}

// Encodes through a Writer over the free part of the buffer and commits the
// bytes only when all of them fit, so a failed call leaves nothing behind.
template <typename F>
int emit(velk_cbor_writer* w, F&& encode) {
  Writer cw(std::span<uint8_t>(w->buffer + w->pos, w->size - w->pos));
  if (!encode(cw)) return fail(w);
  w->pos += cw.size();
  return 0;
}

// Appending needs a healthy writer with a container open.
bool can_append(const velk_cbor_writer* w) { return w->error == 0 && w->level >= 0; }

int keyed(velk_cbor_writer* w, const char* key, auto&& value) {
  if (!can_append(w)) return -1;
  return emit(w, [&](Writer& cw) { return cw.text(key) && value(cw); });
}

int item(velk_cbor_writer* w, auto&& value) {
  if (!can_append(w)) return -1;
  return emit(w, value);
}

int open(velk_cbor_writer* w, const char* key, bool array) {
  if (!can_append(w)) return -1;
  if (w->level > VELK_CBOR_MAX_LEVELS - 2) return fail(w);
  const bool with_key = key != nullptr && w->is_array[w->level] == 0;
  const int rc = emit(w, [&](Writer& cw) {
    if (with_key && !cw.text(key)) return false;
    return array ? cw.begin_array() : cw.begin_map();
  });
  if (rc != 0) return rc;
  ++w->level;
  w->is_array[w->level] = array ? 1 : 0;
  return 0;
}

int root(velk_cbor_writer* w, auto&& value) {
  if (w->error != 0) return -1;
  if (w->level != -1 || w->root_written) return fail(w);
  const int rc = emit(w, value);
  if (rc == 0) w->root_written = 1;
  return rc;
}

int root_container(velk_cbor_writer* w, bool array) {
  const int rc = root(w, [&](Writer& cw) { return array ? cw.begin_array() : cw.begin_map(); });
  if (rc != 0) return rc;
  w->level = 0;
  w->is_array[0] = array ? 1 : 0;
  return 0;
}

std::span<const uint8_t> bytes_of(const uint8_t* p, size_t n) { return {p, p ? n : 0}; }

// A null text or a null pointer with a length cannot be encoded; the writer
// fails instead of reading through it.
bool missing(const char* text) { return text == nullptr; }
bool missing(const uint8_t* data, size_t length) { return data == nullptr && length != 0; }

}  // namespace

void velk_cbor_writer_init_bare(velk_cbor_writer* w, uint8_t* buffer, size_t size) {
  std::memset(w, 0, sizeof *w);
  w->buffer = buffer;
  w->size = buffer ? size : 0;
  w->level = -1;
}

int velk_cbor_writer_init(velk_cbor_writer* w, uint8_t* buffer, size_t size) {
  velk_cbor_writer_init_bare(w, buffer, size);
  return root_container(w, false);
}

int velk_cbor_append_string(velk_cbor_writer* w, const char* key, const char* text) {
  if (missing(text)) return w->error == 0 ? fail(w) : -1;
  return keyed(w, key, [&](Writer& cw) { return cw.text(text); });
}

int velk_cbor_append_bytes(velk_cbor_writer* w, const char* key, const uint8_t* data, size_t length) {
  if (missing(data, length)) return w->error == 0 ? fail(w) : -1;
  return keyed(w, key, [&](Writer& cw) { return cw.bytes(bytes_of(data, length)); });
}

int velk_cbor_append_int(velk_cbor_writer* w, const char* key, int32_t value) {
  return keyed(w, key, [&](Writer& cw) { return cw.int64(value); });
}

int velk_cbor_append_int64(velk_cbor_writer* w, const char* key, int64_t value) {
  return keyed(w, key, [&](Writer& cw) { return cw.int64(value); });
}

int velk_cbor_append_bool(velk_cbor_writer* w, const char* key, int flag) {
  return keyed(w, key, [&](Writer& cw) { return cw.boolean(flag != 0); });
}

int velk_cbor_append_raw(velk_cbor_writer* w, const char* key, const uint8_t* data, size_t length) {
  if (missing(data, length)) return w->error == 0 ? fail(w) : -1;
  return keyed(w, key, [&](Writer& cw) { return cw.raw(bytes_of(data, length)); });
}

int velk_cbor_open_map(velk_cbor_writer* w, const char* key) { return open(w, key, false); }
int velk_cbor_open_array(velk_cbor_writer* w, const char* key) { return open(w, key, true); }
int velk_cbor_open_map_item(velk_cbor_writer* w) { return open(w, nullptr, false); }

int velk_cbor_close_map(velk_cbor_writer* w) {
  if (w->error != 0 || w->level <= 0) return -1;
  const int rc = emit(w, [](Writer& cw) { return cw.end(); });
  if (rc == 0) --w->level;
  return rc;
}

int velk_cbor_close_array(velk_cbor_writer* w) { return velk_cbor_close_map(w); }

int velk_cbor_append_text_item(velk_cbor_writer* w, const char* text) {
  if (missing(text)) return w->error == 0 ? fail(w) : -1;
  return item(w, [&](Writer& cw) { return cw.text(text); });
}

int velk_cbor_append_bytes_item(velk_cbor_writer* w, const uint8_t* data, size_t length) {
  if (missing(data, length)) return w->error == 0 ? fail(w) : -1;
  return item(w, [&](Writer& cw) { return cw.bytes(bytes_of(data, length)); });
}

int velk_cbor_append_raw_item(velk_cbor_writer* w, const uint8_t* data, size_t length) {
  if (missing(data, length)) return w->error == 0 ? fail(w) : -1;
  return item(w, [&](Writer& cw) { return cw.raw(bytes_of(data, length)); });
}

int velk_cbor_root_bool(velk_cbor_writer* w, int flag) {
  return root(w, [&](Writer& cw) { return cw.boolean(flag != 0); });
}

int velk_cbor_root_string(velk_cbor_writer* w, const char* text) {
  if (missing(text)) return w->error == 0 ? fail(w) : -1;
  return root(w, [&](Writer& cw) { return cw.text(text); });
}

int velk_cbor_root_null(velk_cbor_writer* w) {
  return root(w, [](Writer& cw) { return cw.null(); });
}

int velk_cbor_root_array(velk_cbor_writer* w) { return root_container(w, true); }
int velk_cbor_root_map(velk_cbor_writer* w) { return root_container(w, false); }

size_t velk_cbor_writer_finish(velk_cbor_writer* w) {
  if (w->error != 0) return 0;
  while (w->level >= 0) {
    if (emit(w, [](Writer& cw) { return cw.end(); }) != 0) return 0;
    --w->level;
  }
  return w->pos;
}

uint8_t* velk_cbor_writer_buffer(velk_cbor_writer* w) { return w->buffer; }
