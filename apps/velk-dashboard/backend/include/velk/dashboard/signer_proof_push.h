// Identity documents to the core: the proof of this device's signer. A core
// that does not know one of our identities takes a request or an answer
// signed by this device's key only with the identity's genesis and the
// document's entries that made the key a signer; the core keeps them with
// the identity and sends them in every certificate. Handed again whenever
// it changed since this program last handed it; the core keeps what proves
// its own signer and refuses the rest.
#pragma once

#include <map>

#include "velk/cbor/value.h"

namespace velk::dashboard {

struct MirrorEnv;

class SignerProofPusher {
 public:
  void run(const MirrorEnv& env);

 private:
  std::map<std::vector<std::uint8_t>, cbor::Value> handed_;  // identity -> the proof last handed
};

}  // namespace velk::dashboard
