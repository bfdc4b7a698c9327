// Facts of the core's settings file, shared by its writer, reader and tests.
// One CBOR map (indefinite length), at most 4096 bytes, entries in order:
//   "version"   text            always ("v0.2.1")
//   "id"        bytes(32)       when a host key exists: the host id
//   "hostSeed"  bytes(32)       when a host key exists: the Ed25519 seed
//   "host_name" text            when the host name is not empty
//   "relay"     array of text   when relay clients exist: "a.b.c.d:port" each
#pragma once

#include <cstddef>

namespace velk_conf {

inline constexpr const char* kFileName = "velk.conf";
// A file that could not be used is kept here instead of being overwritten.
inline constexpr const char* kBadFileName = "velk.conf.bad";
// Sibling written first and renamed over the file.
inline constexpr const char* kTempFileName = "velk.conf.tmp";
inline constexpr size_t kMaxSize = 4096;

inline constexpr const char* kVersionKey = "version";
inline constexpr const char* kIdKey = "id";
inline constexpr const char* kHostSeedKey = "hostSeed";
inline constexpr const char* kHostNameKey = "host_name";
inline constexpr const char* kRelayKey = "relay";
inline constexpr const char* kVersion = "v0.2.1";

}  // namespace velk_conf
