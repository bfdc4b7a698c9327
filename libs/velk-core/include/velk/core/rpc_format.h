// The RPC frame: one CBOR map per frame, text keys, ids as 32-bit signed
// integers. The core writes every map with indefinite length.
//   request      {"op": text, "args": array, "id": int}
//   cancel       {"end": id}
//   result       {"data": item, "ack": id}      final; never sent for id 0
//   stream item  {"data": item, "sig": id}      request stays open
//   error        {"data": {"code", "msg"}, "err": id}   final
//   end          {"fin": id}                    final; never sent for id 0
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_rpc {

inline constexpr const char* kOp = "op";
inline constexpr const char* kArgs = "args";
inline constexpr const char* kId = "id";
inline constexpr const char* kEnd = "end";
inline constexpr const char* kData = "data";
inline constexpr const char* kAck = "ack";
inline constexpr const char* kSig = "sig";
inline constexpr const char* kErr = "err";
inline constexpr const char* kFin = "fin";
inline constexpr const char* kCode = "code";
inline constexpr const char* kMsg = "msg";

// An op has at most 47 characters; handler lookup compares 48.
inline constexpr size_t kOpMax = 48;
// Error texts are shorter than 256 characters.
inline constexpr size_t kMsgMax = 256;
inline constexpr size_t kServerNameSize = 16;

// The empty argument array handed to handlers of requests without "args".
inline constexpr uint8_t kEmptyArgs[] = {0x80};

inline constexpr int kErrNotFound = 8;
inline constexpr const char* kMsgNotFound = "Command not found or permission denied.";
inline constexpr int kErrTooLong = 63;
inline constexpr const char* kMsgOpTooLong = "Op string is too long.";
inline constexpr const char* kMsgMemoryFull = "rpc-server request memory full: %s";
inline constexpr int kErrDenied = 200;
inline constexpr const char* kMsgDenied = "Permission denied.";

}  // namespace velk_rpc
