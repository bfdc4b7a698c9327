// Layout of a sealed blob and the labels of the at-rest keys.
//   nonce (24) | XChaCha20-Poly1305 ciphertext (n) | tag (16)  = n + 40 bytes
// The blob carries no version, label or length: the label and associated
// data are given again when it is opened.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk::keyslots {

inline constexpr std::size_t kSealNonceSize = 24;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::size_t kSealOverhead = kSealNonceSize + kSealTagSize;

// HKDF info is this prefix immediately followed by the label.
inline constexpr std::string_view kAtRestInfoPrefix = "velk-at-rest-v1:";

inline constexpr std::string_view kLabelDs = "ds";
inline constexpr std::string_view kLabelRendered = "rendered";
inline constexpr std::string_view kLabelSyncProgress = "sync_progress";
inline constexpr std::string_view kLabelAppCredential = "app-credential-v1";
inline constexpr std::string_view kLabelCorePin = "core-pin-v1";

}  // namespace velk::keyslots
