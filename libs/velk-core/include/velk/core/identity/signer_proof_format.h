// What a certificate carries, beside "data", "meta" and "signatures", to
// prove that its signer is a signer of the identity it names. The uid is the
// SHA-256 of the identity's genesis document; a key the genesis does not list
// is made a signer by signed entries of the identity's document.
//
//   "proof" -> {
//     "genesis" -> bytes   the genesis document, as hashed into the uid
//     "entries" -> [       identity-document entries, in the document's order
//       { "entry"  -> bytes   the entry as hashed (canonical, without "signed"):
//                             {"root": uid, "prev", "uid": uid (its writer),
//                              "time": ms, "update": {operators}, ...}
//         "signed" -> [ {"uid": uid, "algo", "sign": 64 bytes,
//                        "signerId": 32 bytes, "claim": bytes} ] }
//     ]
//   }
//
// An entry's signature is the signature rule over the entry's hash with the
// claim {"intent": "edit", "root": uid, "time": the entry's time}.
#pragma once

#include <cstddef>

namespace velk_signer_proof {

inline constexpr const char* kProof = "proof";
inline constexpr const char* kGenesis = "genesis";
inline constexpr const char* kEntries = "entries";
inline constexpr const char* kEntry = "entry";
inline constexpr const char* kSigned = "signed";

// The envelope and claim keys an entry is read by.
inline constexpr const char* kRoot = "root";
inline constexpr const char* kWriter = "uid";
inline constexpr const char* kTime = "time";
inline constexpr const char* kUpdate = "update";
inline constexpr const char* kSigners = "signers";
inline constexpr const char* kSignerId = "signerId";
inline constexpr const char* kPubkey = "pubkey";
inline constexpr const char* kSign = "sign";
inline constexpr const char* kClaim = "claim";
inline constexpr const char* kIntent = "intent";
inline constexpr const char* kEditIntent = "edit";

// Bounds: a proof is read from one core-to-core message and kept with the
// identity record.
inline constexpr size_t kMaxEntries = 16;
inline constexpr size_t kMaxGenesisSize = 4096;
inline constexpr size_t kMaxProofSize = 12288;
// One entry's bytes ("entry"): no more than a whole proof could carry.
inline constexpr size_t kMaxEntrySize = kMaxProofSize;

}  // namespace velk_signer_proof
