// Facts of app-credential.cbor (137 bytes as written):
//   A3 "version" 01  "pubkey" 58 20 <32>  "sealed_seed" 58 48 <72>
// The sealed seed is a sealed blob (label "app-credential-v1", associated
// data the app name) of the 32-byte Ed25519 seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk::keyslots::credential_format {

inline constexpr uint32_t kVersion = 1;
inline constexpr std::size_t kFileSize = 137;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSealedSeedSize = 72;

inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kPubkeyKey = "pubkey";
inline constexpr std::string_view kSealedSeedKey = "sealed_seed";

inline constexpr std::string_view kFileName = "app-credential.cbor";

}  // namespace velk::keyslots::credential_format
