// Facts of the DHT wire messages and of the presence record, shared by the
// message writer, the reader, the node and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_dht_format {

inline constexpr size_t kIdSize = 32;
inline constexpr uint8_t kVersion[4] = {'V', 'E', 0, 0};  // "v" of every message

// Compact node: id (32), IPv4 address (4), port (2, big-endian).
inline constexpr size_t kNode4Size = 32 + 4 + 2;
inline constexpr size_t kNode6Size = 32 + 16 + 2;
// A value (announced peer): IPv4 address (4) and big-endian port (2).
inline constexpr size_t kValue4Size = 6;
inline constexpr size_t kValue6Size = 18;

// Buffers messages are built in.
inline constexpr size_t kSmallMessage = 512;
inline constexpr size_t kLargeMessage = 2048;  // put_mutable, nodes and mutable replies

// Reading limits; a field outside them counts as absent.
inline constexpr size_t kMaxTid = 15;
inline constexpr size_t kMaxToken = 127;
inline constexpr size_t kMaxNodes = 608;
inline constexpr size_t kMaxNodes6 = 800;
inline constexpr size_t kMaxBlob = 1152;
inline constexpr size_t kMaxValuesBytes = 2048;  // per family
inline constexpr size_t kTokenSize = 8;          // tokens we hand out
inline constexpr size_t kSearchTokenMax = 39;    // tokens a search keeps

// Transaction id: 2-letter kind, then a 16-bit value least significant byte
// first. The node draws the value at random for each query, so that only
// the node asked can answer; a get_mutable's value also picks which of its
// items for the target a holder answers with (value modulo their number).
inline constexpr size_t kTidSize = 4;
inline constexpr char kTidPing[] = "pn";
inline constexpr char kTidFindNode[] = "fn";
inline constexpr char kTidGetPeers[] = "gp";
inline constexpr char kTidAnnounce[] = "ap";
inline constexpr char kTidGetMutable[] = "gm";
inline constexpr char kTidPutMutable[] = "pm";

inline constexpr int kErrorCode = 203;

// Mutable items a node holds: one per target and putter, at most this many
// per target and per putting address (past either bound the oldest of them
// goes), and at most kMaxMutables in all.
inline constexpr size_t kMaxItemsPerTarget = 8;
inline constexpr size_t kMaxItemsPerPutter = 64;
inline constexpr size_t kMaxMutables = 4096;

// Want bits.
inline constexpr int kWant4 = 1;
inline constexpr int kWant6 = 2;

// Events reported to search callbacks.
inline constexpr int kEventValues = 1;
inline constexpr int kEventValues6 = 2;
inline constexpr int kEventSearchDone = 3;
inline constexpr int kEventSearchDone6 = 4;
inline constexpr int kEventMutableFound = 5;
inline constexpr int kEventMutableFound6 = 6;
inline constexpr int kEventPutDone = 7;

// Presence record: CBOR map || Ed25519 signature over
// "presence" || ts (8 bytes, big-endian) || map.
inline constexpr char kPresenceLabel[] = "presence";  // also the key suffix
inline constexpr size_t kPresenceLabelSize = 8;
inline constexpr uint32_t kPresenceVersion = 3;
inline constexpr uint32_t kPresenceFlags = 3;
inline constexpr size_t kPresenceSignatureSize = 64;
inline constexpr size_t kPresenceMapArea = 800;   // writer's map buffer
inline constexpr size_t kPresenceMapMax = 808;    // longest map a reader accepts
inline constexpr int kPresenceMaxHosts = 8;
inline constexpr size_t kPresenceRelayHostMax = 63;
inline constexpr size_t kPresenceTransportMax = 127;

}  // namespace velk_dht_format
