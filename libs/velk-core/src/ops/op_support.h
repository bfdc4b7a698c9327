// What every operation handler of the core shares: its core, the caller's
// admin flag, the reading of its argument array and the common acks. One set
// for the app-facing, identity, peer and connection operations alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "../identity/cbor_walk.h"
#include "velk/core/cbor.h"
#include "velk/core/rpc_server.h"

struct velk_core;

namespace velk_ops {

using velk_walk::Cursor;

velk_core* core_of(const velk_rpc_server_req* req);
bool is_admin(const velk_rpc_server_req* req);

// ---- arguments: element n of the argument array ----

std::optional<Cursor> arg(const uint8_t* args, size_t length, size_t n);

enum class arg_state { ok, missing_or_wrong_type, wrong_size };
// A byte string of exactly `size` bytes.
arg_state arg_bytes(const uint8_t* args, size_t length, size_t n, uint8_t* out, size_t size);
inline bool arg_id(const uint8_t* args, size_t length, size_t n, uint8_t out[32]) {
  return arg_bytes(args, length, n, out, 32) == arg_state::ok;
}
std::optional<bool> arg_bool(const uint8_t* args, size_t length, size_t n);
std::optional<std::string_view> arg_text(const uint8_t* args, size_t length, size_t n);
std::optional<__int128> arg_int(const uint8_t* args, size_t length, size_t n);

// A text of at most `max` bytes copied with its NUL (out holds max + 1).
bool text_at_most(const Cursor& c, char* out, size_t max, size_t* length = nullptr);
// The whole encoded item here (for passing a map on unchanged).
std::optional<std::span<const uint8_t>> raw_item(const Cursor& c);

// ---- answers ----

// Finishes the writer and acks; on failure logs `log_line` (when given) and
// answers `code` `message`.
void ack_writer(velk_rpc_server_req* req, velk_cbor_writer* w, int code, const char* message,
                const char* log_line = nullptr);
void ack_bool(velk_rpc_server_req* req, bool value);
void ack_empty(velk_rpc_server_req* req);

}  // namespace velk_ops
