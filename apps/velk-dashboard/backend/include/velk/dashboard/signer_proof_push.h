// Identity documents to the core: the proof of this device's signer. A core
// that does not know one of our identities takes a request or an answer
// signed by this device's key only with the identity's genesis and the
// document's entries that made the key a signer; the core keeps them with
// the identity and sends them in every certificate. Handed again whenever
// it changed since this program last handed it; the core keeps what proves
// its own signer and refuses the rest. When none can be built (it outgrew a
// certificate's bound, or would prove other signers than the store lists),
// the one handed before is withdrawn (handed null): it may prove a device
// removed since. The proof is built again only when the identity's log
// changed (its version moved), from the entries it can hold
// (signer_edit_log.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "velk/cbor/value.h"
#include "velk/dashboard/signer_edit_log.h"
#include "velk/document/store.h"

namespace velk::dashboard {

struct MirrorEnv;

class SignerProofPusher {
 public:
  void run(const MirrorEnv& env);

 private:
  // One identity's proof, as of one version of its log.
  struct Held {
    std::optional<std::int64_t> version;  // of the log `proof` was built from
    SignerEditLog log;
    // What the core is to carry: the proof, null when none can be built;
    // none: nothing to hand (no log of the identity is held).
    std::optional<cbor::Value> proof;
    // What the core last took; none while not known (this program may not
    // have handed what the core carries).
    std::optional<cbor::Value> handed;
  };
  // The proof of `root` from the entries `held` keeps, read on as far as
  // the log goes (from its start when not `versioned`): null when none can
  // be built, none when no log is held; none at all when a read failed.
  static std::optional<std::optional<cbor::Value>> build(const document::DocumentStore& store,
                                                         const document::Hash& root, Held& held, bool versioned);

  std::map<std::vector<std::uint8_t>, Held> held_;  // by identity
};

}  // namespace velk::dashboard
