// What travels between the dashboard and a directory server, shared by the
// client, its operations and the test server in tools/velk-directory.
//
// Each WebSocket binary message carries one bare CBOR item, one RPC frame:
//   request  {op: text, args: array, id: uint}
//   replies  {ack: id, data}  |  {err: id, data: {code, msg}}
//
// Operations and their arguments:
//   "time"                 []                          -> int (ms since the epoch)
//   "directory.find"       [search]                    -> [entry...]
//   "directory.publish"    [signed, publish claim]     -> {id}
//   "directory.unpublish"  [uid, signed]               -> any
//   "directory.remove"     [id]                        -> any
//
// signed = {data, uid, signerId, sign}, the identity's signature from the
// core's "identity.sign". For a publication `data` is the identity export and
// the publish claim {uid, timestamp} is signed with it (passed as the claim
// of "identity.sign"), so a publication cannot be replayed under a fresh
// time. For an unpublish `data` is the unpublish claim {op, timestamp}.
// entry = {id, uid, name, cert: signed, meta?}: `cert` is what the core's
// "identity.contact.request.send" takes as a certificate.
#pragma once

#include <chrono>
#include <cstddef>

namespace velk::dashboard::directory {

inline constexpr const char* kOpTime = "time";
inline constexpr const char* kOpFind = "directory.find";
inline constexpr const char* kOpPublish = "directory.publish";
inline constexpr const char* kOpUnpublish = "directory.unpublish";
inline constexpr const char* kOpRemove = "directory.remove";

// Keys of the signed payload and of the two claims.
inline constexpr const char* kData = "data";
inline constexpr const char* kUid = "uid";
inline constexpr const char* kSignerId = "signerId";
inline constexpr const char* kSign = "sign";
inline constexpr const char* kTimestamp = "timestamp";
inline constexpr const char* kClaimOp = "op";
inline constexpr const char* kMeta = "meta";
inline constexpr const char* kCert = "cert";

// How far a claim's time may be from the directory's own clock.
inline constexpr std::chrono::milliseconds kClaimWindow = std::chrono::minutes(5);

// Nesting bound for a received frame.
inline constexpr unsigned kMaxFrameDepth = 256;

}  // namespace velk::dashboard::directory
