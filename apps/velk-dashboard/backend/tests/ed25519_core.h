// A core that answers "identity.verifyRaw" [key, hash, sign, claim] with
// Ed25519, as a device's core does: for tests whose signatures are real.
#pragma once

#include <cstring>

#include "velk/core/identity/identity_keys.h"
#include "verify_raw_core.h"

namespace velk::dashboard::testing {

inline bool ed25519_valid(const Bytes& key, const Bytes& hash, const Bytes& sign, const Bytes& claim) {
  if (key.size() != 32 || hash.size() != 32 || sign.size() != 64) return false;
  velk_signer_key signer{};
  std::memcpy(signer.public_key, key.data(), 32);
  return velk_verify_document(signer, hash.data(), 32, claim.data(), claim.size(), sign.data()) == 0;
}

class Ed25519Core final : public VerifyRawCore {
 public:
  Ed25519Core() : VerifyRawCore(&ed25519_valid) {}
};

}  // namespace velk::dashboard::testing
