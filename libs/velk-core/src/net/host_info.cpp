// The host information both ends exchange as the handshake's last two frames.
#include <cstring>
#include <string>

#include "velk/core/cbor.h"
#include "velk/core/net/connection.h"
#include "velk/core/platform.h"

using namespace velk_c2c;

// Writes this end's host information as a CBOR map into the caller's buffer and returns its
// length. The caller below takes 0 as a failure.
size_t velk_core_build_host_info(velk_connection* conn, uint8_t* buffer, size_t size) {
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, size);
  velk_cbor_append_bytes(&w, "host", conn->env->host_id(), kIdSize);
  velk_cbor_open_array(&w, "transports");
  for (const std::string& endpoint : conn->env->relay_endpoints()) {
    velk_cbor_append_text_item(&w, ("velk://" + endpoint).c_str());
  }
  velk_cbor_close_array(&w);
  velk_cbor_append_int(&w, "max_frame_kb", kMaxFrameKb);
  // Tells the dialler that this link runs through a relay.
  if (conn->relay_session) velk_cbor_append_bool(&w, "relay", true);
  return velk_cbor_writer_finish(&w);
}

// Reads the peer's information into the connection and then answers with this end's own. The host
// id and max_frame_kb are required, the relay flag is optional. Returns 0 once the reply is on its
// way, otherwise -1.
int velk_core_handle_host_info(velk_connection* conn, const uint8_t* plaintext, size_t length) {
  velk_cbor_reader r;
  velk_cbor_value host;
  if (velk_cbor_find(&r, plaintext, length, "host", &host) != 0 ||
      velk_cbor_type(&host) != VELK_CBOR_TYPE_BYTES) {
    velk_log("We could not get the host field");
    return -1;
  }
  uint8_t id[kIdSize];
  size_t id_length = 0;
  if (velk_cbor_copy_bytes(&host, id, sizeof id, &id_length) != 0) {
    velk_log("Failed to extract host id");
    return -1;
  }
  // The copy only refuses what it cannot extract; a shorter id would leave the end of the local
  // array unset, so the exact length is tested before it becomes rhid.
  if (id_length != kIdSize) {
    velk_log("Bad hostid length");
    return -1;
  }
  std::memcpy(conn->rhid.data(), id, kIdSize);

  velk_cbor_value max_frame;
  int32_t kb = 0;
  // The field must be present and an integer; its value is not used further in this function.
  if (velk_cbor_find(&r, plaintext, length, "max_frame_kb", &max_frame) != 0 ||
      velk_cbor_get_int(&max_frame, &kb) != 0) {
    velk_log("Peer doesn't support max_frame_kb negotiation, closing connection");
    return -1;
  }
  velk_cbor_value relay;
  uint8_t via_relay = 0;
  // A missing flag, one that is not a boolean, or a false one leaves via_relay as it was.
  if (velk_cbor_find(&r, plaintext, length, "relay", &relay) == 0 && velk_cbor_get_bool(&relay, &via_relay) == 0 &&
      via_relay != 0) {
    conn->via_relay = true;
  }

  uint8_t reply[kMaxHostInfo];
  size_t n = velk_core_build_host_info(conn, reply, sizeof reply);
  if (n == 0) {
    velk_log("Failed to get handshake message size");
    return -1;
  }
  // A partly written frame is still sent: its tail waits as pending output.
  int rc = velk_core_send(conn, reply, n);
  return rc == 0 || rc == -3 ? 0 : -1;
}
