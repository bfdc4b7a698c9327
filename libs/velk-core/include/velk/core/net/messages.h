// The messages a running core-to-core link carries, one CBOR map with one
// key per frame: {req: bytes} (an RPC request frame for this core's
// servers), {res: bytes} (a reply frame for this connection's RPC client),
// {ping: true} and {pong: true} (keep-alive).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "velk/core/net/connection.h"

// {ping: true} and {pong: true}, indefinite-length maps like all core CBOR.
inline constexpr uint8_t kVelkPing[] = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};
inline constexpr uint8_t kVelkPong[] = {0xBF, 0x64, 'p', 'o', 'n', 'g', 0xF5, 0xFF};

// A wrapper is encoded into kVelkWrapBuffer bytes, kVelkWrapReserve of which
// are kept for the map around the wrapped frame.
inline constexpr size_t kVelkWrapBuffer = 16384;
inline constexpr size_t kVelkWrapReserve = 32;
inline constexpr size_t kVelkMaxWrapped = kVelkWrapBuffer - kVelkWrapReserve;  // 16,352

// `oversized`: a "req" or "res" over kVelkMaxWrapped bytes, which no honest
// core sends; the link is to be closed.
enum class velk_message_kind { request, reply, ping, pong, dropped, oversized, unknown };

struct velk_message {
  velk_message_kind kind = velk_message_kind::unknown;
  std::span<const uint8_t> wrapped;  // request and reply: the RPC frame
};

// Answers a ping; tells the caller what the message was (the RPC layer takes
// requests and replies). A "req" or "res" that is not a byte string inside
// the plaintext is dropped.
velk_message velk_core_handle_message(velk_connection* conn, const uint8_t* bytes, size_t length);
void velk_core_send_pong(velk_connection* conn);

// {key: frame} into `out`; false when the frame is over kVelkMaxWrapped
// bytes or cannot be encoded.
bool velk_c2c_wrap(const char* key, const uint8_t* frame, size_t length, std::vector<uint8_t>* out);
