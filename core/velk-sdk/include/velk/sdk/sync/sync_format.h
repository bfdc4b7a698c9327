// Facts of the sync wire record shared by the encoder, the decoder and their
// tests. A reply is an array of entry maps; keys are texts written in the
// order listed here, optional ones only when present (never as null).
#pragma once

#include <cstddef>
#include <string_view>

namespace velk::sdk::sync {

// Entry map: hash, data, time, [receivedAt], [signed].
inline constexpr std::string_view kHashKey = "hash";
inline constexpr std::string_view kDataKey = "data";
inline constexpr std::string_view kTimeKey = "time";
inline constexpr std::string_view kReceivedAtKey = "receivedAt";
inline constexpr std::string_view kSignedKey = "signed";
inline constexpr std::size_t kEntryRequiredPairs = 3;

// Signature map: uid, [signerId], algo, sign, [claim].
inline constexpr std::string_view kUidKey = "uid";
inline constexpr std::string_view kSignerIdKey = "signerId";
inline constexpr std::string_view kAlgoKey = "algo";
inline constexpr std::string_view kSignKey = "sign";
inline constexpr std::string_view kClaimKey = "claim";
inline constexpr std::size_t kSignatureRequiredPairs = 3;

// The only length the codec checks.
inline constexpr std::size_t kHashSize = 32;

// The encoder's first buffer and the nesting bound of its read-back.
inline constexpr std::size_t kEncodeScratchSize = 4096;
inline constexpr unsigned kReadBackMaxDepth = 256;

}  // namespace velk::sdk::sync
