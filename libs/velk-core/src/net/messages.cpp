// Messages of a running link: keep-alive answered here; the core-to-core RPC
// ("req"/"res") is carried by its own layer.
#include "velk/core/net/messages.h"

#include "velk/core/cbor.h"
#include "velk/core/platform.h"

namespace {

// type -1: any value.
bool has_key(const uint8_t* bytes, size_t length, const char* key, int type) {
  velk_cbor_reader r;
  velk_cbor_value v;
  return velk_cbor_find(&r, bytes, length, key, &v) == 0 && (type < 0 || velk_cbor_type(&v) == type);
}

}  // namespace

void velk_core_send_pong(velk_connection* conn) {
  int rc = velk_core_send(conn, kVelkPong, sizeof kVelkPong);
  if (rc != 0) velk_log("Pong send failed (ret=%d), peer may timeout", rc);
}

velk_message_kind velk_core_handle_message(velk_connection* conn, const uint8_t* bytes, size_t length) {
  if (has_key(bytes, length, "req", -1)) return velk_message_kind::request;
  if (has_key(bytes, length, "res", -1)) return velk_message_kind::reply;
  if (has_key(bytes, length, "ping", VELK_CBOR_TYPE_BOOLEAN)) {
    velk_core_send_pong(conn);
    return velk_message_kind::ping;
  }
  if (has_key(bytes, length, "pong", VELK_CBOR_TYPE_BOOLEAN)) return velk_message_kind::pong;
  uint8_t first[8] = {};
  for (size_t i = 0; i < length && i < sizeof first; ++i) first[i] = bytes[i];
  velk_log("Unknown message on wire! First bytes: %02x %02x %02x %02x %02x %02x %02x %02x", first[0], first[1],
           first[2], first[3], first[4], first[5], first[6], first[7]);
  return velk_message_kind::unknown;
}
