// Dispatch of the messages a running core-to-core link carries (CBOR maps):
// {req: bytes} and {res: bytes} for the core-to-core RPC, {ping: true} and
// {pong: true} for keep-alive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "velk/core/net/connection.h"

// {ping: true} and {pong: true}, indefinite-length maps like all core CBOR.
inline constexpr uint8_t kVelkPing[] = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};
inline constexpr uint8_t kVelkPong[] = {0xBF, 0x64, 'p', 'o', 'n', 'g', 0xF5, 0xFF};

enum class velk_message_kind { request, reply, ping, pong, unknown };

// Answers a ping; tells the caller what the message was (the RPC layer takes
// requests and replies).
velk_message_kind velk_core_handle_message(velk_connection* conn, const uint8_t* bytes, size_t length);
void velk_core_send_pong(velk_connection* conn);
