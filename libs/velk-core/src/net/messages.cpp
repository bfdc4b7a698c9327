// Messages of a running link: keep-alive answered here; the core-to-core RPC
// ("req"/"res") is carried by its own layer.
#include "velk/core/net/messages.h"

#include <optional>

#include "../identity/cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/platform.h"

namespace {

// The value of `key` in the map, or nothing (also for a malformed map).
std::optional<velk_walk::Cursor> value_of(const uint8_t* bytes, size_t length, const char* key) {
  auto root = velk_walk::root(bytes, length);
  if (!root) return std::nullopt;
  return velk_walk::get(*root, key);
}

}  // namespace

void velk_core_send_pong(velk_connection* conn) {
  int rc = velk_core_send(conn, kVelkPong, sizeof kVelkPong);
  if (rc != 0) velk_log("Pong send failed (ret=%d), peer may timeout", rc);
}

// Sorts one message by the first key that fits, in the order req, res, ping, pong. A map holding
// both req and res is therefore a request.
velk_message velk_core_handle_message(velk_connection* conn, const uint8_t* bytes, size_t length) {
  velk_message m;
  for (auto [key, kind] : {std::pair{"req", velk_message_kind::request}, std::pair{"res", velk_message_kind::reply}}) {
    auto v = value_of(bytes, length, key);
    if (!v) continue;
    auto wrapped = velk_walk::bytes(*v);
    if (!wrapped) {
      // A req or res entry that is not a byte string ends the search here; the later keys are not
      // tried.
      m.kind = velk_message_kind::dropped;
    } else if (wrapped->size() > kVelkMaxWrapped) {
      m.kind = velk_message_kind::oversized;
    } else {
      m.kind = kind;
      m.wrapped = *wrapped;
    }
    return m;
  }
  for (auto [key, kind] : {std::pair{"ping", velk_message_kind::ping}, std::pair{"pong", velk_message_kind::pong}}) {
    auto v = value_of(bytes, length, key);
    // Here a value of the wrong type is passed over and the next key gets its turn, unlike for req
    // and res.
    if (!v || !velk_walk::boolean(*v)) continue;
    if (kind == velk_message_kind::ping) velk_core_send_pong(conn);
    m.kind = kind;
    return m;
  }
  // Zero-filled, so a message of three bytes is logged as those three followed by five 00.
  uint8_t first[8] = {};
  for (size_t i = 0; i < length && i < sizeof first; ++i) first[i] = bytes[i];
  velk_log("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", first[0], first[1],
           first[2], first[3], first[4], first[5], first[6], first[7]);
  return m;
}

// Packs a frame into a map with one entry under the given key. A frame over the limit is refused
// before out is touched; if the writer fails, out ends up empty and the result is false.
bool velk_c2c_wrap(const char* key, const uint8_t* frame, size_t length, std::vector<uint8_t>* out) {
  if (length > kVelkMaxWrapped) return false;
  // Sized for the frame plus its CBOR wrapping, then cut below to the length really written.
  out->resize(length + kVelkWrapReserve);
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, out->data(), out->size());
  velk_cbor_append_bytes(&w, key, frame, length);
  size_t n = velk_cbor_writer_finish(&w);
  out->resize(n);
  return n > 0;
}
