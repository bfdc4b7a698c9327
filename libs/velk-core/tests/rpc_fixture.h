// An in-memory transport for the RPC server and client: frames each side
// sends are queued (never delivered from inside a send), tagged with the app
// whose request produced them.
#pragma once

#include <string>
#include <vector>

#include "cbor_diag.h"
#include "velk/core/cbor.h"
#include "velk/core/rpc_client.h"
#include "velk/core/rpc_server.h"

namespace velk_test {

using bytes = std::vector<uint8_t>;

// Request frame {"op", "args" (when given), "id"} as an app would send it.
inline bytes request(const std::string& op, int32_t id, const bytes& args = {}) {
  uint8_t buffer[512];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_string(&w, "op", op.c_str());
  if (!args.empty()) velk_cbor_append_raw(&w, "args", args.data(), args.size());
  velk_cbor_append_int(&w, "id", id);
  size_t n = velk_cbor_writer_finish(&w);
  return bytes(buffer, buffer + n);
}

// A one-entry map {key: value}.
inline bytes keyed(const char* key, int32_t value) {
  uint8_t buffer[64];
  velk_cbor_writer w;
  velk_cbor_writer_init(&w, buffer, sizeof buffer);
  velk_cbor_append_int(&w, key, value);
  size_t n = velk_cbor_writer_finish(&w);
  return bytes(buffer, buffer + n);
}

struct sent_frame {
  const velk_app_entry* app;  // owner of the request the frame answers
  bytes frame;
  std::string diag() const { return cbor_diag::of(frame); }
};

inline std::vector<sent_frame>& server_out() {
  static std::vector<sent_frame> out;
  return out;
}

inline int server_send(void* send_context, const uint8_t* data, size_t length) {
  auto* req = static_cast<velk_rpc_server_req*>(send_context);
  server_out().push_back({req->app, bytes(data, data + length)});
  return 0;
}

inline std::vector<std::string> server_diags() {
  std::vector<std::string> out;
  for (const sent_frame& f : server_out()) out.push_back(f.diag());
  return out;
}

inline std::vector<bytes>& client_out() {
  static std::vector<bytes> out;
  return out;
}

inline int client_send(velk_rpc_client_req*, const uint8_t* data, size_t length) {
  client_out().push_back(bytes(data, data + length));
  return 0;
}

}  // namespace velk_test
