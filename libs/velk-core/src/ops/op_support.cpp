/*
 * Reads single elements out of a request's CBOR argument array and sends the acks or errors that
 * answer it. The typed readers go through arg, which walks from the start of the array on every
 * call and yields a cursor, and then ask velk_walk for the type they want. Replies encoded with a
 * writer pass through ack_writer, which turns a failed encoding into an error reply.
 */
#include "op_support.h"

#include <cstring>

#include "velk/core/app/app_registry.h"
#include "velk/core/platform.h"

namespace velk_ops {

velk_core* core_of(const velk_rpc_server_req* req) {
  return static_cast<velk_core*>(req->server->context);
}

bool is_admin(const velk_rpc_server_req* req) { return req->app != nullptr && req->app->admin; }

std::optional<Cursor> arg(const uint8_t* args, size_t length, size_t n) {
  auto root = velk_walk::root(args, length);
  if (!root || !velk_walk::is(*root, velk_walk::Major::Array)) return std::nullopt;
  auto it = root->enter();
  if (!it.ok()) return std::nullopt;
  Cursor c = *it;
  // Items vary in length, so element n is reached by skipping the n before it: n = 2 skips
  // elements 0 and 1.
  for (size_t i = 0; i < n; ++i) {
    if (c.at_end() || !c.skip().ok()) return std::nullopt;
  }
  // An array of exactly n elements gets through the loop and is caught here, with the cursor past
  // its last item.
  if (c.at_end()) return std::nullopt;
  return c;
}

arg_state arg_bytes(const uint8_t* args, size_t length, size_t n, uint8_t* out, size_t size) {
  auto c = arg(args, length, n);
  auto b = c ? velk_walk::bytes(*c) : std::nullopt;
  if (!b) return arg_state::missing_or_wrong_type;
  // Checked before the copy, so out is written only when the result is ok.
  if (b->size() != size) return arg_state::wrong_size;
  std::memcpy(out, b->data(), size);
  return arg_state::ok;
}

std::optional<bool> arg_bool(const uint8_t* args, size_t length, size_t n) {
  auto c = arg(args, length, n);
  return c ? velk_walk::boolean(*c) : std::nullopt;
}

std::optional<std::string_view> arg_text(const uint8_t* args, size_t length, size_t n) {
  auto c = arg(args, length, n);
  return c ? velk_walk::text(*c) : std::nullopt;
}

std::optional<__int128> arg_int(const uint8_t* args, size_t length, size_t n) {
  auto c = arg(args, length, n);
  return c ? velk_walk::integer(*c) : std::nullopt;
}

bool text_at_most(const Cursor& c, char* out, size_t max, size_t* length) {
  auto t = velk_walk::text(c);
  if (!t || t->size() > max) return false;
  std::memcpy(out, t->data(), t->size());
  out[t->size()] = '\0';
  if (length != nullptr) *length = t->size();
  return true;
}

// The span is a view into the cursor's own buffer, not a copy, so it must not outlive those bytes.
std::optional<std::span<const uint8_t>> raw_item(const Cursor& c) {
  std::span<const uint8_t> rest = c.data().subspan(c.position());
  auto n = velk::cbor::item_length(rest);
  if (!n.ok()) return std::nullopt;
  return rest.first(*n);
}

void ack_writer(velk_rpc_server_req* req, velk_cbor_writer* w, int code, const char* message,
                const char* log_line) {
  size_t n = velk_cbor_writer_finish(w);
  // Length 0 counts as a failed encoding, so an ack without a body has to go through ack_empty.
  if (n == 0) {
    if (log_line) velk_log("%s", log_line);
    velk_rpc_server_error(req, code, message);
    return;
  }
  velk_rpc_server_send_ack(req, velk_cbor_writer_buffer(w), n);
}

void ack_bool(velk_rpc_server_req* req, bool value) {
  uint8_t buffer[8];
  velk_cbor_writer w;
  velk_cbor_writer_init_bare(&w, buffer, sizeof buffer);
  velk_cbor_root_bool(&w, value);
  ack_writer(req, &w, 344, "Failed writing response.");
}

void ack_empty(velk_rpc_server_req* req) { velk_rpc_server_send_ack(req, nullptr, 0); }

}  // namespace velk_ops
