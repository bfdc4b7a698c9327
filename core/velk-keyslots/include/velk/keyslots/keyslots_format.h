// Facts of keyslots.cbor shared by its writer, its reader and the tests.
//
//   A3                                   top map, three entries, this order
//     "version" 01
//     "master_id" 50 <16 bytes>
//     "slots" 80+n                       definite array
//       BF                               each slot: indefinite map
//         "id" <uint>  "kind" <text>  <kind fields>
//         "nonce" 58 18 <24 bytes>  "wrapped" 58 30 <48 bytes>
//       FF
//
// A slot's associated data is BF "version" 01 "master_id" 50 <16>
// "slot_id" <uint> <kind entries as in the slot map> FF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk::keyslots::format {

inline constexpr uint32_t kVersion = 1;
inline constexpr std::size_t kMasterIdSize = 16;
inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kWrappedSize = kMasterKeySize + 16;
inline constexpr std::size_t kMaxKeySize = 4096;  // longest map key the reader takes

inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kMasterIdKey = "master_id";
inline constexpr std::string_view kSlotsKey = "slots";
inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kSlotIdKey = "slot_id";  // in the associated data only
inline constexpr std::string_view kKindKey = "kind";
inline constexpr std::string_view kNonceKey = "nonce";
inline constexpr std::string_view kWrappedKey = "wrapped";
inline constexpr std::string_view kServiceKey = "service";
inline constexpr std::string_view kAccountKey = "account";
inline constexpr std::string_view kParamsKey = "params";
inline constexpr std::string_view kSaltKey = "salt";
inline constexpr std::string_view kPathKey = "path";
inline constexpr std::string_view kMCostKey = "m_cost";
inline constexpr std::string_view kTCostKey = "t_cost";
inline constexpr std::string_view kPCostKey = "p_cost";

// Kind names, in the order of the kinds.
inline constexpr std::string_view kKindNames[] = {"keystore", "passphrase", "recovery", "file",
                                                  "external"};

inline constexpr std::string_view kFileName = "keyslots.cbor";
inline constexpr std::string_view kTempFileName = "keyslots.cbor.tmp";
inline constexpr std::string_view kKeyFileName = "keyslots.key";

}  // namespace velk::keyslots::format
