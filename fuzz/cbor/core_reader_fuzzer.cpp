// The core's reader over arbitrary bytes: the input starts with a path
// (up to the first NUL), the rest is the document. Every getter is tried on
// the value found and on the elements of an array found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "velk/core/cbor.h"

namespace {

void exercise(const velk_cbor_value* v) {
  char text[48];
  uint8_t bytes[48];
  size_t n;
  int32_t i32;
  int64_t i64;
  uint8_t b;
  velk_cbor_value out;
  velk_cbor_type(v);
  velk_cbor_copy_string(v, text, sizeof text, &n);
  velk_cbor_copy_bytes(v, bytes, sizeof bytes, &n);
  velk_cbor_get_int(v, &i32);
  velk_cbor_get_int64(v, &i64);
  velk_cbor_get_bool(v, &b);
  velk_cbor_bytes_length(v, &n);
  if (const uint8_t* p = velk_cbor_bytes_pointer(v, &n)) {
    volatile uint8_t sink = 0;
    for (size_t i = 0; i < n; ++i) sink = sink ^ p[i];
  }
  velk_cbor_map_get(v, "op", &out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const void* nul = std::memchr(data, 0, size);
  if (!nul) return 0;
  const size_t path_len = static_cast<const uint8_t*>(nul) - data;
  const std::string path(reinterpret_cast<const char*>(data), path_len);
  const uint8_t* doc = data + path_len + 1;
  const size_t doc_size = size - path_len - 1;

  velk_cbor_item_length(doc, doc_size);
  velk_cbor_reader r;
  velk_cbor_value v;
  if (velk_cbor_find(&r, doc, doc_size, path.c_str(), &v) != 0) return 0;
  exercise(&v);
  velk_cbor_value it;
  if (velk_cbor_enter_array(&v, &it) == 0) {
    for (int i = 0; i < 64 && !velk_cbor_at_end(&it); ++i) {
      exercise(&it);
      if (velk_cbor_next(&it) != 0) break;
    }
  }
  velk_cbor_array_item(&r, doc, doc_size, 1, &v);
  return 0;
}
