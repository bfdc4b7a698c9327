// Facts of the identity file velk_identity_db.cbor and of the requests file
// velk_requests.db, shared by their writers, readers and tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velk_identity_format {

inline constexpr const char* kFileName = "velk_identity_db.cbor";
// Larger files are refused on read, larger tables are not written.
inline constexpr size_t kMaxFileSize = 262144;
inline constexpr uint64_t kVersion = 1;

// Root map (2 entries).
inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kIdentitiesKey = "identities";
// Identity map: 5 entries plus one per optional entry present.
inline constexpr const char* kUidKey = "uid";
inline constexpr const char* kNameKey = "name";
inline constexpr const char* kHasPrivkeyKey = "has_privkey";
inline constexpr const char* kNumSignersKey = "num_signers";
inline constexpr const char* kSignersKey = "signers";
inline constexpr const char* kContactsKey = "contacts";     // optional
inline constexpr const char* kHostsKey = "hosts";           // optional
inline constexpr const char* kGenesisKey = "genesis";       // optional
inline constexpr const char* kHeadHashKey = "head_hash";    // optional
inline constexpr const char* kSignerEntriesKey = "signer_entries";  // optional, last
// Signer map: 3 entries, 4 with "privkey".
inline constexpr const char* kPubkeyKey = "pubkey";
inline constexpr const char* kPrivkeyKey = "privkey";
// Host map: 4 entries plus "name", "public", "lan_transport" and
// "lan_earlier" when present. Readers skip keys they do not know, so files with and without
// "lan_transport" read the same elsewhere. "lan_transport" is written for
// every own entry this version manages, empty when the core lists none: an
// own entry without it was written by an earlier version.
inline constexpr const char* kHostIdKey = "host_id";
inline constexpr const char* kTransportsKey = "transports";
inline constexpr const char* kRoleKey = "role";
inline constexpr const char* kLastSeenKey = "last_seen";
inline constexpr const char* kPublicKey = "public";
inline constexpr const char* kLanTransportKey = "lan_transport";  // text; own entries only
// Array of texts, the core's earlier own addresses; own entries only, and
// only when it lists any.
inline constexpr const char* kLanEarlierKey = "lan_earlier";

}  // namespace velk_identity_format

namespace velk_request_format {

inline constexpr const char* kFileName = "velk_requests.db";
// Everything the request bounds allow fits (request_file.cpp checks it).
inline constexpr size_t kMaxFileSize = 1048576;
// 2: a received request keeps only the signers it proved. A file of
// version 1 may hold every signer a request claimed (see the loader).
// 3: the keys the owner declined are kept for the whole core
// ("declinedKeys"); before, a declined request stood for its own key and
// named the keys declined for its pair ("declined").
inline constexpr int kVersion = 3;

inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kRequestsKey = "requests";
inline constexpr const char* kDeclinedKeysKey = "declinedKeys";  // array of byte strings (32)
inline constexpr const char* kDirKey = "dir";
inline constexpr const char* kKindKey = "kind";
inline constexpr const char* kStatusKey = "status";
inline constexpr const char* kLuidKey = "luid";
inline constexpr const char* kRuidKey = "ruid";
inline constexpr const char* kRpubkeyKey = "rpubkey";
inline constexpr const char* kCertKey = "cert";        // only when not empty
inline constexpr const char* kMetaKey = "meta";        // only when not empty
inline constexpr const char* kAddrKey = "addr";        // byte string (4): incoming, when known
inline constexpr const char* kDeclinedKey = "declined";  // version 2: keys declined for the pair
inline constexpr const char* kRhidKey = "rhid";          // optional: the host an incoming request came from
inline constexpr const char* kCreatedKey = "created";
inline constexpr const char* kUpdatedKey = "updated";

}  // namespace velk_request_format
