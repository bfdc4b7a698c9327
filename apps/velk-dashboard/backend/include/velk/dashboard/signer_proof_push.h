// Identity documents to the core: the proof of this device's signer. A core
// that does not know one of our identities takes a request or an answer
// signed by this device's key only with the identity's genesis and the
// document's entries that made the key a signer; the core keeps them with
// the identity and sends them in every certificate. Handed again on every
// push; the core keeps what proves its own signer and refuses the rest.
#pragma once

#include "velk/dashboard/core_mirror.h"

namespace velk::dashboard {

void push_signer_proofs(const MirrorEnv& env);

}  // namespace velk::dashboard
